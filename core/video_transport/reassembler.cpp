// The viewer's side of the video transport: VIDEO_SHARD packets in any order ->
// complete frames in frame-number order, lost shards rebuilt per block.
#include <algorithm>
#include <cstring>
#include <new>

#include "core/video_transport/reassembler_memory.h"
#include "core/video_transport/shard_geometry.h"
#include "tesk/fec.h"
#include "tesk/video_transport.h"

using namespace tesk_video;

namespace {

constexpr int kSlots = 8;
constexpr int kMaxShardsPerBlock = 255;
constexpr uint32_t kMaxBlocks = 65535;
constexpr int32_t kMaxStepBack = 7;  // how far the base may move back before a frame completed
// The smallest largest-datagram a viewer announces, less the seal: no host cuts
// a frame into shards smaller than the even cut for this packet.
constexpr uint32_t kSmallestShardPacket = 512 - 24;
constexpr uint32_t kSmallestShardCut = kSmallestShardPacket - 42;

struct BlockRecord {
  uint64_t received[4];  // bit per shard index within the block
  uint8_t header_seen;
  uint8_t complete;
  uint8_t repair_count;
  uint8_t data_received;
  uint8_t repair_stored;
  uint8_t repair_index[kMaxBlockData];  // block-relative repair index of each stored repair shard

  bool has(unsigned i) const { return (received[i >> 6] >> (i & 63)) & 1; }
  void set(unsigned i) { received[i >> 6] |= uint64_t(1) << (i & 63); }
};

// A buffer that grows by half again and never shrinks.
template <typename T>
struct Growable {
  T *items = nullptr;
  size_t capacity = 0;

  // The capacity reserve(need, limit) would leave.
  size_t grown(size_t need, size_t limit) const {
    return need <= capacity ? capacity : std::max(need, std::min(limit, capacity + capacity / 2));
  }
  // false when memory runs out (the old contents stay).
  bool reserve(size_t need, size_t limit) {
    if (need <= capacity) return true;
    const size_t want = grown(need, limit);
    T *n = new (std::nothrow) T[want];
    if (!n) return false;
    delete[] items;
    items = n;
    capacity = want;
    return true;
  }
  void release() {
    delete[] items;
    items = nullptr;
    capacity = 0;
  }
  ~Growable() { delete[] items; }
};

struct Slot {
  bool in_use = false;
  bool complete = false;
  uint32_t frame = 0;
  tesk_shard_header first{};
  Geometry geo{};
  uint32_t blocks_done = 0;
  uint32_t recovered = 0;
  Growable<uint8_t> data;
  Growable<uint8_t> repair;
  Growable<BlockRecord> blocks;

  size_t bytes() const { return data.capacity + repair.capacity + blocks.capacity * sizeof(BlockRecord); }
  void release() {
    data.release();
    repair.release();
    blocks.release();
  }
};

bool before(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }

}  // namespace

struct tesk_reassembler {
  uint64_t max_frame;
  size_t byte_bound;  // bytes reserved across all slots at most
  bool started = false;
  bool any_completed = false;
  uint32_t next = 0;
  uint32_t base = 0;
  uint32_t waiting = 0;
  uint8_t scratch[TESK_SHARD_MAX_PAYLOAD];
  Slot slots[kSlots];
  tesk_reassembler_stats stats{};
};

namespace {

int waiting_state(const tesk_reassembler *r) { return r->waiting > 0 ? 1 : 0; }

int reject(tesk_reassembler *r) {
  ++r->stats.packets_rejected;
  return -1;
}

bool same_frame(const tesk_shard_header &a, const tesk_shard_header &b) {
  return a.frame_size == b.frame_size && a.frame_flags == b.frame_flags && a.payload_size == b.payload_size &&
         a.capture_us == b.capture_us && a.encode_us == b.encode_us;
}

// The slot for this frame, a fresh one, or null when the shard is to be ignored.
Slot *find_slot(tesk_reassembler *r, const tesk_shard_header &sh, bool *mismatch) {
  Slot *free_slot = nullptr;
  Slot *oldest = nullptr;
  for (Slot &s : r->slots) {
    if (s.in_use && s.frame == sh.frame_number) {
      if (!same_frame(s.first, sh)) *mismatch = true;
      return s.complete || *mismatch ? nullptr : &s;
    }
    if (!s.in_use) {
      if (!free_slot) free_slot = &s;
    } else if (!oldest || before(s.frame, oldest->frame)) {
      oldest = &s;
    }
  }
  if (free_slot) return free_slot;
  if (oldest && before(oldest->frame, sh.frame_number)) {
    if (oldest->complete) --r->waiting;
    oldest->in_use = oldest->complete = false;
    return oldest;
  }
  return nullptr;
}

size_t reserved(const tesk_reassembler *r) {
  size_t total = 0;
  for (const Slot &s : r->slots) total += s.bytes();
  return total;
}

// Makes room for `more` bytes on top of what the slots hold, first from the
// buffers of free slots, then by dropping the oldest incomplete frames (never
// `keep`, never a complete frame waiting to be handed out): true when it fits.
bool make_room(tesk_reassembler *r, const Slot &keep, size_t more) {
  for (;;) {
    const size_t total = reserved(r);
    if (total <= r->byte_bound && more <= r->byte_bound - total) return true;
    Slot *victim = nullptr;
    for (Slot &o : r->slots) {
      if (&o == &keep || o.bytes() == 0 || o.complete) continue;
      if (!victim || (victim->in_use && (!o.in_use || before(o.frame, victim->frame)))) victim = &o;
    }
    if (!victim) return false;
    victim->in_use = false;
    victim->release();
  }
}

bool start_slot(tesk_reassembler *r, Slot &s, const tesk_shard_header &sh, const Geometry &g) {
  const size_t bytes = size_t(g.shard) * g.total;
  const size_t byte_limit = size_t(r->max_frame) + TESK_SHARD_MAX_PAYLOAD;
  // Growth by half again where the bound allows it, else exactly what this frame needs.
  size_t grown = s.data.grown(bytes, byte_limit) + s.repair.grown(bytes, byte_limit) +
                 s.blocks.grown(g.blocks, kMaxBlocks) * sizeof(BlockRecord);
  const size_t exact = std::max(bytes, s.data.capacity) + std::max(bytes, s.repair.capacity) +
                       std::max<size_t>(g.blocks, s.blocks.capacity) * sizeof(BlockRecord);
  const size_t own = s.bytes();
  if (!make_room(r, s, grown - own)) {
    if (!make_room(r, s, exact - own)) return false;
    grown = exact;
  }
  const bool exact_only = grown == exact;
  if (!s.data.reserve(bytes, exact_only ? bytes : byte_limit) || !s.repair.reserve(bytes, exact_only ? bytes : byte_limit) ||
      !s.blocks.reserve(g.blocks, exact_only ? g.blocks : kMaxBlocks))
    return false;
  memset(s.blocks.items, 0, sizeof(BlockRecord) * g.blocks);
  s.in_use = true;
  s.complete = false;
  s.frame = sh.frame_number;
  s.first = sh;
  s.geo = g;
  s.blocks_done = 0;
  s.recovered = 0;
  return true;
}

// Rebuilds the block's missing data shards from the repair shards stored.
bool recover_block(tesk_reassembler *r, Slot &s, const BlockRecord &rec, uint32_t d, uint64_t offset) {
  const uint32_t L = s.geo.shard;
  const int m = rec.repair_count;
  uint8_t *shards[kMaxShardsPerBlock];
  uint8_t present[kMaxShardsPerBlock];
  for (uint32_t i = 0; i < d; ++i) {
    shards[i] = s.data.items + offset + size_t(i) * L;
    present[i] = rec.has(i) ? 1 : 0;
  }
  for (int j = 0; j < m; ++j) {
    shards[d + j] = r->scratch;
    present[d + j] = 0;
  }
  for (unsigned k = 0; k < rec.repair_stored; ++k) {
    shards[d + rec.repair_index[k]] = s.repair.items + offset + size_t(k) * L;
    present[d + rec.repair_index[k]] = 1;
  }
  return tesk_fec_decode(int(d), m, L, shards, present) == 0;
}

void complete_frame(tesk_reassembler *r, Slot &s) {
  s.complete = true;
  r->any_completed = true;
  ++r->stats.frames_completed;
  r->stats.frames_skipped += uint32_t(s.frame - r->base);
  r->base = s.frame + 1;
  ++r->waiting;
  // Older frames still incomplete can no longer be handed out in order.
  for (Slot &o : r->slots)
    if (&o != &s && o.in_use && !o.complete && before(o.frame, s.frame)) o.in_use = false;
}

}  // namespace

tesk_reassembler *tesk_reassembler_create(uint64_t max_frame) {
  if (max_frame < 1 || max_frame > UINT32_MAX) return nullptr;
  tesk_fec_init();
  auto *r = new (std::nothrow) tesk_reassembler{};
  if (!r) return nullptr;
  r->max_frame = max_frame;
  // Room for the data and repair shards of the largest frame, with the block
  // records of the most shards a frame may be cut into.
  const uint64_t most_shards = (max_frame + kSmallestShardCut - 1) / kSmallestShardCut;
  const uint64_t most_blocks = std::min<uint64_t>((most_shards + kMaxBlockData - 1) / kMaxBlockData, kMaxBlocks);
  r->byte_bound = 2 * (size_t(max_frame) + TESK_SHARD_MAX_PAYLOAD) + size_t(most_blocks) * sizeof(BlockRecord);
  return r;
}

size_t tesk_reassembler_reserved_bytes(const tesk_reassembler *r) { return r ? reserved(r) : 0; }
size_t tesk_reassembler_byte_bound(const tesk_reassembler *r) { return r ? r->byte_bound : 0; }

void tesk_reassembler_destroy(tesk_reassembler *r) { delete r; }

void tesk_reassembler_get_stats(const tesk_reassembler *r, tesk_reassembler_stats *out) {
  if (r && out) *out = r->stats;
}

int tesk_reassembler_push(tesk_reassembler *r, const uint8_t *pkt, size_t len) {
  if (!r) return -1;
  tesk_shard_header sh;
  const uint8_t *payload = nullptr;
  size_t payload_len = 0;
  if (!pkt || tesk_decode_video_shard(pkt, len, &sh, &payload, &payload_len) != 0) return reject(r);
  const uint32_t L = sh.payload_size;
  const uint32_t d = sh.data_shards;
  Geometry g;
  if (L < 1 || L > TESK_SHARD_MAX_PAYLOAD || L != payload_len) return reject(r);
  if (sh.frame_size == 0 || sh.frame_size > r->max_frame) return reject(r);
  // Shards smaller than any host cuts would spread a few bytes each over a
  // frame's whole storage.
  if (L < even_cut(sh.frame_size, kSmallestShardCut)) return reject(r);
  if (d < 1 || d > kMaxBlockData || d + sh.repair_shards > kMaxShardsPerBlock) return reject(r);
  if (sh.shard_index >= d + sh.repair_shards) return reject(r);
  if (!geometry_for_shard(sh.frame_size, L, &g) || sh.block_count != g.blocks) return reject(r);
  if (sh.block_index >= g.blocks || d != g.block_data(sh.block_index)) return reject(r);
  const uint64_t offset = g.block_offset(sh.block_index);
  if (sh.block_offset != offset) return reject(r);

  if (!r->started) {
    r->started = true;
    r->next = r->base = sh.frame_number;
  } else if (before(sh.frame_number, r->base)) {
    if (r->any_completed || int32_t(sh.frame_number - r->base) < -kMaxStepBack) return waiting_state(r);
    r->next = r->base = sh.frame_number;
  }

  bool mismatch = false;
  Slot *s = find_slot(r, sh, &mismatch);
  if (mismatch) return reject(r);
  if (!s) return waiting_state(r);
  if (!s->in_use && !start_slot(r, *s, sh, g)) return waiting_state(r);

  BlockRecord &rec = s->blocks.items[sh.block_index];
  if (!rec.header_seen) {
    rec.header_seen = 1;
    rec.repair_count = sh.repair_shards;
  } else if (rec.repair_count != sh.repair_shards) {
    return reject(r);
  }
  if (rec.has(sh.shard_index)) return waiting_state(r);
  rec.set(sh.shard_index);
  ++r->stats.shards_accepted;
  if (rec.complete) return waiting_state(r);

  if (sh.shard_index < d) {
    memcpy(s->data.items + offset + size_t(sh.shard_index) * L, payload, L);
    ++rec.data_received;
  } else {
    memcpy(s->repair.items + offset + size_t(rec.repair_stored) * L, payload, L);
    rec.repair_index[rec.repair_stored++] = uint8_t(sh.shard_index - d);
  }
  if (rec.data_received + rec.repair_stored < d) return waiting_state(r);

  if (rec.data_received < d) {
    if (!recover_block(r, *s, rec, d, offset)) return reject(r);
    const uint32_t rebuilt = d - rec.data_received;
    s->recovered += rebuilt;
    r->stats.shards_recovered += rebuilt;
  }
  rec.complete = 1;
  if (++s->blocks_done == g.blocks) complete_frame(r, *s);
  return waiting_state(r);
}

int tesk_reassembler_pop(tesk_reassembler *r, tesk_frame *out, uint32_t *lost) {
  if (!r || !out || r->waiting == 0) return 0;
  Slot *best = nullptr;
  for (Slot &s : r->slots)
    if (s.in_use && s.complete && (!best || before(s.frame, best->frame))) best = &s;
  if (!best) return 0;
  if (lost) *lost = best->frame - r->next;
  r->next = best->frame + 1;
  out->data = best->data.items;
  out->size = best->first.frame_size;
  out->frame_number = best->frame;
  out->flags = best->first.frame_flags;
  out->capture_us = best->first.capture_us;
  out->encode_us = best->first.encode_us;
  out->recovered = best->recovered;
  --r->waiting;
  best->in_use = best->complete = false;
  return 1;
}
