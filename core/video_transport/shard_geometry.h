// How a frame is cut into shards and blocks; shared by the packetizer and the
// reassembler. Internal to core/.
#pragma once

#include <cstdint>

namespace tesk_video {

constexpr uint32_t kMaxBlockData = 64;
constexpr uint64_t kMaxShardsPlus63 = 4194304;  // T + 63 must stay below this

struct Geometry {
  uint32_t shard;   // L
  uint32_t total;   // T data shards
  uint32_t blocks;  // B
  uint32_t per_block;  // h
  uint32_t rem;        // blocks 0..rem-1 hold h + 1 data shards

  uint32_t block_data(uint32_t b) const { return per_block + (b < rem ? 1 : 0); }
  uint32_t block_first_shard(uint32_t b) const { return b * per_block + (b < rem ? b : rem); }
  uint64_t block_offset(uint32_t b) const { return uint64_t(shard) * block_first_shard(b); }
};

// Geometry for frame size s (> 0) and shard payload l (> 0); false when the
// frame needs too many shards.
inline bool geometry_for_shard(uint64_t s, uint32_t l, Geometry *g) {
  const uint64_t t = (s + l - 1) / l;
  if (t + 63 >= kMaxShardsPlus63) return false;
  g->shard = l;
  g->total = uint32_t(t);
  g->blocks = uint32_t((t + kMaxBlockData - 1) / kMaxBlockData);
  g->per_block = g->total / g->blocks;
  g->rem = g->total % g->blocks;
  return true;
}

// The packetizer's even cut: N = ceil(s / limit) shards of L = ceil(s / N).
inline uint32_t even_cut(uint64_t s, uint32_t limit) {
  const uint64_t n = (s + limit - 1) / limit;
  return uint32_t((s + n - 1) / n);
}
inline bool geometry_for_frame(uint64_t s, uint32_t limit, Geometry *g) {
  return geometry_for_shard(s, even_cut(s, limit), g);
}

}  // namespace tesk_video
