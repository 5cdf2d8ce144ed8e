// Video frames over datagrams: the host's packetizer cuts a frame into equal
// shards in blocks of at most 64 data shards plus erasure-code repair shards;
// the viewer's reassembler takes VIDEO_SHARD packets in any order, rebuilds lost
// shards and hands out complete frames in frame-number order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tesk/protocol.h"

// What the host gives with each frame.
struct tesk_frame_meta {
  uint32_t frame_number;
  uint8_t flags;  // bit 0 key frame
  uint64_t capture_us;
  uint32_t encode_us;
};

// One complete frame. data lies inside the reassembler and stays valid until
// the next push or until the reassembler is destroyed.
struct tesk_frame {
  const uint8_t *data;
  uint64_t size;
  uint32_t frame_number;
  uint8_t flags;  // bit 0 key frame
  uint64_t capture_us;  // host clock
  uint32_t encode_us;   // host encode time
  uint32_t recovered;   // data shards rebuilt by the erasure code
};

struct tesk_reassembler_stats {
  uint64_t frames_completed;
  uint64_t frames_skipped;  // sum over completed frames of their distance from the base
  uint64_t shards_accepted;
  uint64_t shards_recovered;
  uint64_t packets_rejected;
};

constexpr size_t TESK_SHARD_MAX_PAYLOAD = 1430;
constexpr size_t TESK_SHARD_MIN_PACKET = 43;
constexpr size_t TESK_SHARD_MAX_PACKET = 1472;

// Receives one plain VIDEO_SHARD packet, valid only during the call.
typedef void (*tesk_shard_send_fn)(void *user, const uint8_t *pkt, size_t len);

struct tesk_packetizer;

// max_packet is the largest plain packet a shard may fill (43..1472): the
// path's plain payload size, so that the sealed shard fits the path's largest
// datagram. percent is clamped to 0..1000, min_repair to 0..255. Null when
// max_packet is out of range or memory runs out.
tesk_packetizer *tesk_packetizer_create(size_t max_packet, int percent, int min_repair);
void tesk_packetizer_set_fec(tesk_packetizer *p, int percent, int min_repair);
// Cuts the frame (1..2^32-1 bytes) into shards and hands each packet to send.
// Returns the number of packets sent, or -1 (missing argument, size out of
// range, too many shards).
int tesk_packetizer_send_frame(tesk_packetizer *p, uint32_t session, const tesk_frame_meta *meta,
                               const uint8_t *frame, uint64_t size, tesk_shard_send_fn send, void *user);
void tesk_packetizer_destroy(tesk_packetizer *p);

struct tesk_reassembler;

// max_frame: the largest frame accepted (1..2^32-1). Null when out of range or
// out of memory.
tesk_reassembler *tesk_reassembler_create(uint64_t max_frame);
// 1 when at least one complete frame waits, 0 when none does (also for late,
// duplicate and dropped shards), -1 when the packet is rejected or r is null.
int tesk_reassembler_push(tesk_reassembler *r, const uint8_t *pkt, size_t len);
// 1 with the complete frame of the lowest number and *lost = the frame numbers
// skipped before it (lost may be null); 0 when none waits.
int tesk_reassembler_pop(tesk_reassembler *r, tesk_frame *out, uint32_t *lost);
void tesk_reassembler_get_stats(const tesk_reassembler *r, tesk_reassembler_stats *out);
void tesk_reassembler_destroy(tesk_reassembler *r);
