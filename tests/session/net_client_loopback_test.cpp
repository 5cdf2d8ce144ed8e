// Network clients on their own threads against the test host over loopback,
// through a real connection link: coded video with shard loss and whole-frame
// drops, the tone under a clock offset, a withheld cursor shape, input with
// lost acknowledgements, two screens and a screen the host lacks, and stop.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Before any Qt header: Qt defines emit as a keyword macro.
#include "support/fixtures/fixture_common.h"
#include "support/fixtures/fixture_media.h"

#include "e2e/child_process.h"
#include "session/link/conn_link.h"
#include "app/connection/cursor_assembler_sink.h"
#include "session/net/net_client.h"
#include "session/net_fakes.h"
#include "support/temp_home.h"

namespace zz_test {
namespace {

// Frames handed to the decoder, by digest, in order (read once the client stopped).
std::vector<std::string> digests_of(const FakeFrameSink &video) {
  std::vector<std::string> out;
  for (const auto &f : video.frames) out.push_back(zz_fixture::au_digest(f.data(), f.size()));
  return out;
}

class TimedAudioSink : public AudioSink {
 public:
  void submit_opus(const uint8_t *, size_t len, uint32_t seq, int64_t capture_us) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (len) packets.push_back({seq, capture_us, int64_t(tesk_now_us())});
  }
  void set_video_latency_ms(double) override {}
  struct Packet {
    uint32_t seq;
    int64_t capture, arrival;
  };
  std::mutex mutex;
  std::vector<Packet> packets;
};

std::string hex_key(const uint8_t *k) {
  std::string s(65, '\0');
  tesk_hex_encode(s.data(), k, 32);
  s.resize(64);
  return s;
}

template <class Pred>
bool wait_until(Pred pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

uint32_t frames_to_stream() {
  if (const char *env = getenv("ZZ_E2E_FRAMES")) {
    const unsigned long v = strtoul(env, nullptr, 10);
    if (v > 0 && v < 100000) return uint32_t(v);
  }
  return 600;
}

class NetClientLoopback : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(tesk_keypair_generate(&me), 0); }
  void TearDown() override {
    if (HasFailure() && host)
      for (const auto &l : host->lines())
        if (l.rfind("au ", 0) != 0) printf("host| %s\n", l.c_str());
  }

  void start_host(const std::vector<std::string> &extra) {
    std::vector<std::string> argv = {ZZ_TEST_HOST, "--bind", "127.0.0.1", "--port", "0", "--max-seconds", "60",
                                     "--authorize", hex_key(me.public_key)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    host = std::make_unique<ChildProcess>(argv);
    std::string line;
    ASSERT_TRUE(host->wait_line("host", 10000, &line));
    fields = line_fields(line);
    LinkOptions o;
    o.identity = me;
    o.own_name = "net client test";
    ASSERT_EQ(zz_fixture::read_key_hex(fields["key"], o.host_key), 0);
    Candidate c;
    ASSERT_EQ(tesk_addr_parse(&c.endpoint, ("127.0.0.1:" + fields["port"]).c_str(), 0), 0);
    o.candidates.push_back(c);
    o.relay_allowed = false;
    std::u16string err;
    ASSERT_TRUE(link.open(o, &err));
  }

  NetOptions options(uint8_t screen, uint8_t codec) {
    NetOptions o;
    o.link = &link;
    o.owns_socket = screen == 0;
    o.screen = screen;
    o.codec = codec;
    o.fps = 200;
    o.display_name = u"test host";
    return o;
  }

  std::string first_line(const std::string &word) {
    for (const auto &l : host->lines())
      if (l.rfind(word + " ", 0) == 0) return l;
    return "";
  }
  // Host lines of one word, after reading what the host has written.
  std::vector<std::map<std::string, std::string>> lines_of(const std::string &word) {
    host->wait_line("\x01", 20);
    std::vector<std::map<std::string, std::string>> out;
    for (const auto &l : host->lines())
      if (l.rfind(word + " ", 0) == 0) out.push_back(line_fields(l));
    return out;
  }

  TempHome home;
  tesk_keypair me{};
  std::unique_ptr<ChildProcess> host;
  std::map<std::string, std::string> fields;
  ConnLink link;
  platform::MailboxPtr box = platform::Mailbox::to_function([](uint32_t, intptr_t, intptr_t) {});
};

TEST_F(NetClientLoopback, CodedVideoWithLossesReachesTheDecoderAsSentAndTheRestHoldsUp) {
  const uint32_t frames = frames_to_stream();
  for (uint8_t codec : {uint8_t(TESK_CODEC_H264), uint8_t(TESK_CODEC_HEVC)}) {
    SCOPED_TRACE(codec == TESK_CODEC_H264 ? "H.264" : "HEVC");
    link.close();
    start_host({"--video-frames", std::to_string(frames), "--keyint", "1000", "--shard-loss-every", "10",
                "--frame-drop-every", "97", "--clock-offset-us", "5000000", "--withhold-shapes", "--ack-drop", "0.3",
                "--width", "320", "--height", "192"});
    FakeFrameSink video;
    video.holds_presents = false;
    TimedAudioSink audio;
    CursorAssemblerSink cursor;  // the real assembler
    NetClient client;
    std::u16string err;
    ASSERT_TRUE(client.start(box, &video, &audio, &cursor, options(0, codec), &err));
    ASSERT_TRUE(wait_until([&] { return client.stream_session() != 0; }, 10000));

    // Input while the video runs: 200 key events, a few milliseconds apart.
    std::vector<tesk_input_event> sent;
    for (uint16_t i = 0; i < 200; ++i) {
      tesk_input_event e{TESK_INPUT_KEY, uint8_t(i & 1), uint16_t(4 + i / 2), int32_t(i), 0};
      client.send_event(e);
      sent.push_back(e);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(host->wait_line("video_sent", 30000));
    ASSERT_TRUE(wait_until([&] { return lines_of("input").size() >= sent.size(); }, 5000));
    // The withheld shape is asked for until it comes; gathered as it does.
    CursorUpdate cu;
    auto shape_one_arrived = [&] {
      CursorUpdate more;
      client.take_cursor_update(&more);
      for (auto &img : more.images) cu.images.push_back(std::move(img));
      cu.shape_id = more.shape_id;
      for (const auto &img : cu.images)
        if (img.id == 1) return true;
      return false;
    };
    EXPECT_TRUE(wait_until(shape_one_arrived, 10000)) << "the withheld shape never arrived";
    client.stop();
    ASSERT_TRUE(host->wait_line("session_end", 10000));
    host->wait_line("session_end", 1000);

    // Every frame handed to the decoder is one the host sent, bit for bit;
    // the frames missing are the dropped ones and the non-key frames after
    // each drop until the requested IDR.
    std::map<std::string, std::map<std::string, std::string>> by_digest;
    auto aus = lines_of("au");
    ASSERT_EQ(aus.size(), frames);
    for (auto &a : aus) by_digest[a["digest"]] = a;
    const std::vector<std::string> digests = digests_of(video);
    std::set<uint32_t> submitted;
    for (const auto &d : digests) {
      auto it = by_digest.find(d);
      ASSERT_NE(it, by_digest.end()) << "a frame the host never sent";
      submitted.insert(uint32_t(field_u64(it->second, "n")));
    }
    EXPECT_EQ(submitted.size(), digests.size()) << "each frame once";
    uint32_t drops = 0, skipped = 0;
    bool after_drop = false;
    for (auto &a : aus) {
      const uint32_t n = uint32_t(field_u64(a, "n"));
      const bool key = a["key"] == "1", dropped = a["dropped"] == "1";
      if (dropped) {
        ++drops;
        after_drop = true;
        EXPECT_FALSE(submitted.count(n)) << n;
        continue;
      }
      if (key) after_drop = false;
      if (after_drop) {
        ++skipped;
        EXPECT_FALSE(submitted.count(n)) << "non-key frame " << n << " after a drop";
      } else {
        EXPECT_TRUE(submitted.count(n)) << "frame " << n << " lost";
      }
    }
    EXPECT_EQ(drops, (frames - 1) / 97);
    EXPECT_EQ(digests.size(), frames - drops - skipped);
    // A keyframe request for each loss (the client repeats it every 50 ms
    // while the IDR has not come, and a busy host can be that slow; requests
    // before the first frames are the start's own).
    size_t requests = 0;
    for (auto &r : lines_of("keyframe_request")) requests += field_u64(r, "frame") > 1;
    EXPECT_GE(requests, drops);
    EXPECT_LE(requests, 3 * drops);
    auto vs = line_fields(first_line("video_sent"));
    EXPECT_GT(field_u64(vs, "shards_dropped"), 0u);

    // Audio: the host stamps sequence n with t0 + 10 ms * n on its clock, 5 s
    // ahead of ours; turned into local times through the clock sync, they
    // are off by no more than half a loopback round trip.
    {
      // A HELLO repeated while the host opened its encoders restarts the
      // stream: the last start counts.
      const uint64_t t0 = field_u64(lines_of("stream_start").back(), "audio_t0");
      // The client's clock sync is off by at most half the round trip of the
      // ping it trusts; a busy host answers late, so allow the largest RTT it saw.
      uint64_t rtt = 2000;
      for (auto &c : lines_of("client_stats")) rtt = std::max(rtt, field_u64(c, "rtt_us"));
      std::lock_guard<std::mutex> lock(audio.mutex);
      ASSERT_GT(audio.packets.size(), 50u);
      // The first second is left out: the first pings of a host busy with
      // its first frames come back late and only the later ones are trusted.
      const int64_t settled = audio.packets.front().arrival + 1000000;
      size_t synced = 0;
      for (const auto &p : audio.packets) {
        if (p.capture == 0 || p.arrival < settled) continue;
        ++synced;
        const int64_t local = int64_t(t0 + 10000ull * p.seq) - 5000000;
        EXPECT_LE(uint64_t(std::llabs(p.capture - local)), rtt / 2 + 2000) << p.seq << " rtt " << rtt;
      }
      EXPECT_GT(synced, audio.packets.size() / 4);
    }

    // The withheld shape was asked for and arrived with the host's pixels.
    EXPECT_FALSE(lines_of("cursor_shape_request").empty());
    bool shape_seen = false;
    for (const auto &img : cu.images) {
      if (img.id != 1) continue;
      shape_seen = true;
      EXPECT_EQ(img.pixels, zz_fixture::cursor_image(1, img.width, img.height));
    }
    EXPECT_TRUE(shape_seen);
    EXPECT_EQ(cu.shape_id, 1u);

    // Input: once each, in order, although 30% of the acks were lost.
    auto inputs = lines_of("input");
    ASSERT_EQ(inputs.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(field_u64(inputs[i], "seq"), i + 1);
      EXPECT_EQ(field_u64(inputs[i], "code"), sent[i].code) << i;
      EXPECT_EQ(field_u64(inputs[i], "a"), uint64_t(sent[i].a)) << i;
    }

    // Stopping said goodbye twice.
    size_t ends = 0;
    for (auto &e : lines_of("session_end")) ends += e["from"] == "viewer";
    EXPECT_EQ(ends, 2u);
    host->stop();
    const uint64_t acks_dropped = field_u64(line_fields(first_line("bye")), "acks_dropped");
    EXPECT_GT(acks_dropped, 0u);
    EXPECT_NE(acks_dropped, UINT64_MAX);
  }
}

TEST_F(NetClientLoopback, TwoScreensGetSeparateSessionsAndAScreenTheHostLacksShowsTheBusyText) {
  start_host({"--screens", "2"});
  FakeFrameSink v0, v1, v2;
  for (FakeFrameSink *v : {&v0, &v1, &v2}) v->holds_presents = false;
  NetClient main_screen, second, third;
  ASSERT_TRUE(main_screen.start(box, &v0, nullptr, nullptr, options(0, TESK_CODEC_H264), nullptr));
  ASSERT_TRUE(second.start(box, &v1, nullptr, nullptr, options(1, TESK_CODEC_H264), nullptr));
  ASSERT_TRUE(third.start(box, &v2, nullptr, nullptr, options(2, TESK_CODEC_H264), nullptr));
  ASSERT_TRUE(wait_until([&] { return v0.submits.load() > 10 && v1.submits.load() > 10; }, 15000));
  EXPECT_NE(main_screen.stream_session(), 0u);
  EXPECT_NE(second.stream_session(), 0u);
  EXPECT_NE(main_screen.stream_session(), second.stream_session());
  ASSERT_TRUE(wait_until(
      [&] {
        return third.status_text() ==
               u"The host did not accept this screen (busy, or it does not support additional screens). Retrying\u2026";
      },
      10000));
  EXPECT_EQ(third.stream_session(), 0u);
  EXPECT_EQ(v2.submits.load(), 0u);
  third.stop();
  second.stop();
  main_screen.stop();
  // Each frame screen 1 decoded is one the host made for screen 1.
  host->wait_line("\x01", 500);
  std::set<std::string> screen1;
  for (auto &a : lines_of("au"))
    if (a["screen"] == "1") screen1.insert(a["digest"]);
  const std::vector<std::string> digests = digests_of(v1);
  ASSERT_FALSE(digests.empty());
  for (const auto &d : digests) EXPECT_TRUE(screen1.count(d)) << d;
}

// A present that holds the network thread (software OpenGL takes tens of
// milliseconds for a large window) must not hold the sound: the host's audio
// reaches the player while a frame's submit has not returned.
class StalledFrameSink : public FakeFrameSink {
 public:
  bool submit_frame(const uint8_t *data, size_t size, bool key, bool present) override {
    const bool ok = FakeFrameSink::submit_frame(data, size, key, present);
    std::unique_lock<std::mutex> lock(gate_mutex);
    if (!hold) return ok;
    stalled = true;
    gate.notify_all();
    gate.wait(lock, [this] { return !hold; });
    stalled = false;
    return ok;
  }
  void release() {
    std::lock_guard<std::mutex> lock(gate_mutex);
    hold = false;
    gate.notify_all();
  }
  // Waits until a submit is held, at most ms.
  bool wait_stalled(int ms) {
    std::unique_lock<std::mutex> lock(gate_mutex);
    return gate.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stalled; });
  }
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool hold = true, stalled = false;
};

class NetClientReaderThreads : public NetClientLoopback {};

TEST_F(NetClientReaderThreads, AudioReachesThePlayerWhileAPresentHoldsTheNetworkThread) {
  start_host({"--width", "320", "--height", "192"});
  StalledFrameSink video;
  video.holds_presents = false;
  TimedAudioSink audio;
  NetClient client;
  std::u16string err;
  ASSERT_TRUE(client.start(box, &video, &audio, nullptr, options(0, TESK_CODEC_H264), &err));
  // Released whatever happens below, so that stop can join the thread.
  struct Release {
    StalledFrameSink &v;
    ~Release() { v.release(); }
  } release{video};
  ASSERT_TRUE(video.wait_stalled(30000)) << "no frame reached the sink";
  size_t before = 0;
  {
    std::lock_guard<std::mutex> lock(audio.mutex);
    before = audio.packets.size();
  }
  // A fifth of a second of sound while the loop still waits in the submit.
  const bool flowed = wait_until(
      [&] {
        std::lock_guard<std::mutex> lock(audio.mutex);
        return audio.packets.size() >= before + 20;
      },
      20000);
  EXPECT_TRUE(flowed) << "the audio waited behind the held frame";
  {
    std::lock_guard<std::mutex> lock(video.gate_mutex);
    EXPECT_TRUE(video.stalled) << "the frame's submit returned";
  }
  video.release();
  client.stop();
}

// The threads alone, with a scripted link: sessions handed over and packets
// queued from another thread, then stop.
TEST(NetClientThreads, LinkCallsFromAnotherThreadReachTheLoopAndStopEndsTheSession) {
  ScriptedLinkLocked link;
  FakeFrameSink video;
  NetClient client;
  NetOptions o;
  o.link = &link;
  auto box = platform::Mailbox::to_function([](uint32_t, intptr_t, intptr_t) {});
  ASSERT_TRUE(client.start(box, &video, nullptr, nullptr, o, nullptr));
  std::thread other([&] { client.link_session(0x77, TESK_PATH_LAN); });
  other.join();
  ASSERT_TRUE(wait_until([&] { return link.count_locked(TESK_PKT_HELLO) > 0; }, 5000));
  tesk_hello_ack a{TESK_HELLO_OK, TESK_CODEC_H264, 64, 64, 30, 1376, 1000, 0};
  uint8_t buf[TESK_HELLO_ACK_SIZE];
  tesk_header h{TESK_PKT_HELLO_ACK, 0, 0x77};
  const size_t n = tesk_encode_hello_ack(buf, sizeof buf, &h, &a);
  std::thread queue([&] { client.link_packet(buf, n); });
  queue.join();
  ASSERT_TRUE(wait_until([&] { return client.stream_session() == 0x77; }, 5000));
  for (int i = 0; i < 50; ++i) client.send_event(tesk_input_event{TESK_INPUT_MOTION, 0, 0, 1, 1});
  client.stop();
  EXPECT_EQ(link.count_locked(TESK_PKT_SESSION_END), 2u);
}

}  // namespace
}  // namespace zz_test
