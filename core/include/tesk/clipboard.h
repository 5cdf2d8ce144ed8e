// Clipboard transfer engine: a small reliable transfer of one item at a time
// (text up to 1 MiB, PNG up to 16 MiB) in each direction over the unreliable
// session. A worker thread paces the chunks, probes with the final chunk until
// the peer answers and resends the ranges it reports missing; the receiving
// side reassembles with a byte map and acknowledges. The owner seals and sends
// what the engine produces and feeds it the packets it receives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tesk/protocol.h"

// One plain CLIPBOARD or CLIPBOARD_ACK packet of at most 1472 bytes.
typedef void (*tesk_clip_send_fn)(void *user, const uint8_t *pkt, size_t len);
// One complete received item; the callee owns data and frees it with tesk_clip_free.
typedef void (*tesk_clip_deliver_fn)(void *user, uint32_t item, uint8_t kind, uint8_t *data, size_t len);
// One log line without line end.
typedef void (*tesk_log_fn)(void *user, const char *line);

struct tesk_clip_config {
  tesk_clip_send_fn send;        // required
  tesk_clip_deliver_fn deliver;  // null: received items are freed
  tesk_log_fn log;               // may be null
  void *user;
  uint32_t rate;  // bytes per second; 0 means 5,000,000
};

constexpr uint32_t TESK_CLIP_TEXT_MAX = 1048576;
constexpr uint32_t TESK_CLIP_PNG_MAX = 16777216;

struct tesk_clip;

// Starts the worker. Null when config or its send callback is missing, memory
// runs out or the thread cannot start.
tesk_clip *tesk_clip_create(const tesk_clip_config *config);
// Stops and joins the worker and frees everything; no callback runs after it returns.
void tesk_clip_destroy(tesk_clip *clip);
// session 0 means none. max_packet is the largest plain packet the path
// carries (its sealed form must fit the path's datagram). A change of either
// value drops each side's item in flight.
void tesk_clip_set_session(tesk_clip *clip, uint32_t session, uint64_t max_packet);
// Queues a copy of the item in place of any earlier one; returns its item
// number, or 0 when nothing was queued (no data, too large, unknown kind, no
// session, no memory).
uint32_t tesk_clip_offer(tesk_clip *clip, uint8_t kind, const uint8_t *data, size_t len);
// 0 when pkt is not a CLIPBOARD or CLIPBOARD_ACK packet with a valid header,
// else 1 (consumed, also when ignored or refused).
int tesk_clip_receive(tesk_clip *clip, const uint8_t *pkt, size_t len);
void tesk_clip_free(uint8_t *data);

// Test seam: wakes the worker so that it reads the clock again (after a test
// moved its fake clock).
void tesk_clip_wake(tesk_clip *clip);
