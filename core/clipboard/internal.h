// The clipboard engine's object, shared by its sources. Internal to core/.
#pragma once

#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <thread>

#include "tesk/base.h"
#include "tesk/clipboard.h"

namespace tesk_clipboard {

constexpr size_t kMaxPacket = 1472;
constexpr size_t kMinPacket = 37;
constexpr uint64_t kProbeInterval = 100000;    // µs
constexpr uint64_t kNoAnswerLimit = 5000000;   // µs after a pass
constexpr uint64_t kItemLimit = 120000000;     // µs after the offer
constexpr double kBurst = 16384;               // bytes of burst beyond one packet
constexpr uint32_t kDefaultRate = 5000000;
constexpr size_t kMaxPassRanges = TESK_MAX_CLIP_RANGES + 1;

// Whether item a is newer than item b (wrap-around).
inline bool newer(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }
inline const char *kind_name(uint8_t kind) {
  return kind == TESK_CLIP_TEXT ? "text" : kind == TESK_CLIP_PNG ? "PNG" : "?";
}
inline uint32_t kind_limit(uint8_t kind) {
  return kind == TESK_CLIP_TEXT ? TESK_CLIP_TEXT_MAX : kind == TESK_CLIP_PNG ? TESK_CLIP_PNG_MAX : 0;
}
// Packet size D and chunk size C for a session's largest packet.
inline size_t packet_size(uint64_t max_packet) {
  return size_t(max_packet < kMinPacket ? kMinPacket : max_packet > kMaxPacket ? kMaxPacket : max_packet);
}
inline uint32_t chunk_size(uint64_t max_packet) { return uint32_t(packet_size(max_packet) - TESK_CLIPBOARD_HEADER_SIZE); }
// Start of the final chunk of an item of size s.
inline uint32_t final_chunk_start(uint32_t s, uint32_t c) { return s > c ? ((s - 1) / c) * c : 0; }

struct Sender {
  uint32_t session = 0;
  uint64_t max_packet = 0;
  uint32_t last_item = 0;
  bool present = false;
  uint32_t item = 0;
  uint8_t kind = 0;
  uint8_t *data = nullptr;
  uint32_t size = 0;
  bool waiting = false;
  tesk_clip_range ranges[kMaxPassRanges];
  size_t range_count = 0;
  size_t range_index = 0;
  uint32_t range_offset = 0;
  int passes = 0;
  uint64_t offer_time = 0;
  uint64_t last_activity = 0;
  uint64_t next_probe = 0;
  uint64_t latest_offer = 0;
  double tokens = 0;
  uint64_t last_refill = 0;
};

struct Receiver {
  uint32_t session = 0;
  uint64_t max_packet = 0;
  bool active = false;
  uint32_t item = 0;
  uint8_t kind = 0;
  uint32_t total = 0;
  uint32_t received = 0;
  uint8_t *data = nullptr;
  uint8_t *bitmap = nullptr;
  uint64_t start_time = 0;
  bool finished = false;
  uint32_t finished_item = 0;
  uint8_t finished_status = 0;
};

}  // namespace tesk_clipboard

struct tesk_clip {
  tesk_clip_config config;
  std::thread worker;
  bool stop = false;  // under send_mu
  // Lock order: recv_mu before send_mu.
  std::mutex recv_mu;
  std::mutex send_mu;
  std::condition_variable wake;
  tesk_clipboard::Sender tx;
  tesk_clipboard::Receiver rx;
};

namespace tesk_clipboard {

void log(tesk_clip *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Drops the outgoing item (send_mu held).
void drop_outgoing(tesk_clip *c);
// Drops the incoming item and the finished record (recv_mu held).
void reset_incoming(tesk_clip *c);
void worker_loop(tesk_clip *c);
void handle_chunk(tesk_clip *c, const uint8_t *pkt, size_t len);
void handle_ack(tesk_clip *c, const uint8_t *pkt, size_t len);

}  // namespace tesk_clipboard
