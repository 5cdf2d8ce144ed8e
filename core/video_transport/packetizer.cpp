// The host's side of the video transport: frame -> VIDEO_SHARD packets.
#include <algorithm>
#include <cstring>
#include <new>

#include "core/video_transport/shard_geometry.h"
#include "tesk/fec.h"
#include "tesk/video_transport.h"

using namespace tesk_video;

struct tesk_packetizer {
  size_t max_packet;
  // Repair shards as a percentage of data shards, clamped to 0 to 1000.
  int percent;
  // Lower bound on repair shards per block, clamped to 0 to 255.
  int min_repair;
  uint8_t *packet;   // max_packet bytes
  uint8_t *scratch;  // the zero-padded last shard
  uint8_t *repair;   // 255 shards of up to max_packet bytes
};

namespace {

constexpr int kMaxShardsPerBlock = 255;

int clamp_percent(int v) { return std::clamp(v, 0, 1000); }
int clamp_min_repair(int v) { return std::clamp(v, 0, 255); }

}  // namespace

// max_packet bounds the whole packet, shard header included.
tesk_packetizer *tesk_packetizer_create(size_t max_packet, int percent, int min_repair) {
  if (max_packet < TESK_SHARD_MIN_PACKET || max_packet > TESK_SHARD_MAX_PACKET) return nullptr;
  // The FEC tables are set up before any packetizer can encode.
  tesk_fec_init();
  auto *p = new (std::nothrow) tesk_packetizer{};
  if (!p) return nullptr;
  p->max_packet = max_packet;
  p->percent = clamp_percent(percent);
  p->min_repair = clamp_min_repair(min_repair);
  p->packet = new (std::nothrow) uint8_t[max_packet];
  p->scratch = new (std::nothrow) uint8_t[max_packet];
  p->repair = new (std::nothrow) uint8_t[kMaxShardsPerBlock * max_packet];
  // destroy handles a partly built object, since delete[] on a null pointer does nothing.
  if (!p->packet || !p->scratch || !p->repair) {
    tesk_packetizer_destroy(p);
    return nullptr;
  }
  return p;
}

void tesk_packetizer_set_fec(tesk_packetizer *p, int percent, int min_repair) {
  if (!p) return;
  p->percent = clamp_percent(percent);
  p->min_repair = clamp_min_repair(min_repair);
}

void tesk_packetizer_destroy(tesk_packetizer *p) {
  if (!p) return;
  delete[] p->packet;
  delete[] p->scratch;
  delete[] p->repair;
  delete p;
}

int tesk_packetizer_send_frame(tesk_packetizer *p, uint32_t session, const tesk_frame_meta *meta,
                               const uint8_t *frame, uint64_t size, tesk_shard_send_fn send, void *user) {
  // frame_size is a 32-bit field, so larger frames are refused.
  if (!p || !meta || !frame || !send || size == 0 || size > UINT32_MAX) return -1;
  Geometry g;
  // Each shard payload must fit in one packet after the shard header.
  if (!geometry_for_frame(size, uint32_t(p->max_packet - TESK_SHARD_HEADER_SIZE), &g)) return -1;
  const uint32_t L = g.shard;
  const tesk_header hdr{TESK_PKT_VIDEO_SHARD, 0, session};
  tesk_shard_header sh{};
  sh.frame_number = meta->frame_number;
  sh.block_count = uint16_t(g.blocks);
  sh.frame_flags = meta->flags;
  sh.payload_size = uint16_t(L);
  sh.frame_size = uint32_t(size);
  sh.capture_us = meta->capture_us;
  sh.encode_us = meta->encode_us;

  int packets = 0;
  // emit reads sh by reference, so the shard fields set just before each call go into that packet;
  // each sent packet is counted.
  auto emit = [&](const uint8_t *payload) -> bool {
    size_t n = tesk_encode_video_shard(p->packet, p->max_packet, &hdr, &sh, payload, L);
    if (n == 0) return false;
    send(user, p->packet, n);
    ++packets;
    return true;
  };

  const uint8_t *data[kMaxBlockData];
  uint8_t *repair[kMaxShardsPerBlock];
  for (uint32_t b = 0; b < g.blocks; ++b) {
    const uint32_t d = g.block_data(b);
    // Percentage rounded up, at least min_repair, capped so a block has at most 255 shards: 20
    // percent of 12 gives 3, raised to 4 by min_repair 4; 252 data shards cap it at 3.
    uint32_t r = uint32_t(std::max<uint64_t>((uint64_t(p->percent) * d + 99) / 100, uint64_t(p->min_repair)));
    r = std::min<uint32_t>(r, kMaxShardsPerBlock - d);
    const uint64_t offset = g.block_offset(b);
    sh.block_index = uint16_t(b);
    sh.data_shards = uint8_t(d);
    sh.repair_shards = uint8_t(r);
    sh.block_offset = uint32_t(offset);
    for (uint32_t i = 0; i < d; ++i) {
      const uint64_t start = offset + uint64_t(i) * L;
      if (start + L <= size) {
        data[i] = frame + start;
      } else {
        // Only the frame's last shard runs past the end.
        memcpy(p->scratch, frame + start, size_t(size - start));
        memset(p->scratch + (size - start), 0, size_t(start + L - size));
        data[i] = p->scratch;
      }
      sh.shard_index = uint8_t(i);
      // A failed encode returns -1 after earlier packets have already gone out.
      if (!emit(data[i])) return -1;
    }
    if (r == 0) continue;
    // Repair shards take consecutive L-byte slices of the buffer sized for 255 shards.
    for (uint32_t j = 0; j < r; ++j) repair[j] = p->repair + size_t(j) * L;
    if (tesk_fec_encode(int(d), int(r), L, data, repair) != 0) return -1;
    for (uint32_t j = 0; j < r; ++j) {
      // Repair shards follow the data shards, indexed d to d + r - 1.
      sh.shard_index = uint8_t(d + j);
      if (!emit(repair[j])) return -1;
    }
  }
  // Total packets sent, data and repair together.
  return packets;
}
