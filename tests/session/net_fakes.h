// A scripted link and recording media sinks for the network client's tests:
// every packet the client sends and every frame, image and Opus packet it
// hands on is kept for the test to read.
#pragma once

#include <tesk.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "session/link/conn_link.h"
#include "session/net/media_sinks.h"

namespace zz_test {

struct SentPacket {
  uint32_t session;
  std::vector<uint8_t> bytes;
  uint8_t type() const { return bytes.size() > 2 ? bytes[2] : 0; }
};

class ScriptedLink : public ConnLink {
 public:
  void want_session(LinkUser *user, bool front) override {
    users.push_back(user);
    wants.push_back(front);
  }
  void renew_session(LinkUser *, uint32_t old_session) override { renewed.push_back(old_session); }
  void drop_session(LinkUser *, uint32_t session) override { dropped.push_back(session); }
  bool send(uint32_t session, const uint8_t *plain, size_t len) override {
    sent.push_back({session, std::vector<uint8_t>(plain, plain + len)});
    return true;
  }
  uint64_t service(uint64_t now) override { return now + 250000; }
  LinkStatus status() override {
    LinkStatus s;
    s.connected = true;
    s.path_kind = TESK_PATH_LAN;
    s.label = u"LAN";
    return s;
  }
  std::u16string hint() const override { return hint_text; }

  // Sent packets of one type, and how many.
  std::vector<SentPacket> of_type(uint8_t type) const {
    std::vector<SentPacket> out;
    for (const auto &p : sent)
      if (p.type() == type) out.push_back(p);
    return out;
  }
  size_t count(uint8_t type) const { return of_type(type).size(); }

  std::vector<LinkUser *> users;
  std::vector<bool> wants;
  std::vector<uint32_t> renewed, dropped;
  std::vector<SentPacket> sent;
  std::u16string hint_text;
};

// The same, for a client on its own thread (send comes from several threads).
class ScriptedLinkLocked : public ScriptedLink {
 public:
  bool send(uint32_t session, const uint8_t *plain, size_t len) override {
    std::lock_guard<std::mutex> lock(mutex);
    return ScriptedLink::send(session, plain, len);
  }
  size_t count_locked(uint8_t type) {
    std::lock_guard<std::mutex> lock(mutex);
    return count(type);
  }
  std::mutex mutex;
};

class RecordingFrameSink : public FrameSink {
 public:
  bool init(int codec) override {
    inits.push_back(codec);
    return init_ok;
  }
  // A held picture waits until present_deferred or a redraw shows it, or a
  // newer one replaces it, as in the pipeline.
  bool submit_frame(const uint8_t *data, size_t size, bool key, bool present) override {
    frames.emplace_back(data, data + size);
    keys.push_back(key);
    if (fail_next) {
      fail_next = false;
      return false;
    }
    held = !present;
    if (present) ++presents;
    return true;
  }
  void redraw() override {
    ++redraws;
    present_deferred();
  }
  bool present_pending() const override { return held; }
  void present_deferred() override {
    if (held) ++presents;
    held = false;
  }
  VideoTiming take_timing() override { return {}; }
  double decode_ms() const override { return 1.5; }
  int stream_width() const override { return width; }
  int stream_height() const override { return height; }
  void set_overlay_text(const std::u16string &text) override { overlays.push_back(text); }

  bool init_ok = true;
  bool fail_next = false;
  int width = 0, height = 0;
  std::vector<int> inits;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<bool> keys;
  std::vector<std::u16string> overlays;
  int redraws = 0;
  bool held = false;
  int presents = 0;  // pictures shown, held ones included
};

class RecordingAudioSink : public AudioSink {
 public:
  void submit_opus(const uint8_t *data, size_t len, uint32_t seq, int64_t capture_us) override {
    packets.push_back({std::vector<uint8_t>(data, data + len), seq, capture_us});
  }
  void set_video_latency_ms(double ms) override { latency_ms.push_back(ms); }
  struct Packet {
    std::vector<uint8_t> opus;
    uint32_t seq;
    int64_t capture_us;
  };
  std::vector<Packet> packets;
  std::vector<double> latency_ms;
};

// Completes a shape once every byte of it arrived (chunks in order), as the
// real assembler does for in-order chunks.
class SimpleCursorSink : public CursorSink {
 public:
  bool add(const tesk_cursor_shape &shape, const uint8_t *data, size_t len, CursorImage *out) override {
    if (complete_ids.count(shape.shape_id)) return false;
    auto &img = partial[shape.shape_id];
    img.id = shape.shape_id;
    img.width = shape.width;
    img.height = shape.height;
    img.hot_x = shape.hot_x;
    img.hot_y = shape.hot_y;
    img.pixels.resize(shape.total);
    if (shape.offset + len > shape.total) return false;
    std::copy(data, data + len, img.pixels.begin() + shape.offset);
    covered[shape.shape_id] += len;
    if (covered[shape.shape_id] < shape.total) return false;
    complete_ids[shape.shape_id] = true;
    *out = std::move(img);
    partial.erase(shape.shape_id);
    return true;
  }
  void reset() override {
    ++resets;
    partial.clear();
    covered.clear();
    complete_ids.clear();
  }
  bool is_complete(uint32_t id) const override { return complete_ids.count(id) != 0; }
  void forget(uint32_t id) override { complete_ids.erase(id); }

  std::map<uint32_t, CursorImage> partial;
  std::map<uint32_t, size_t> covered;
  std::map<uint32_t, bool> complete_ids;
  int resets = 0;
};

}  // namespace zz_test
