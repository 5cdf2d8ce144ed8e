/*
 * Tests the video transport end to end. A packetizer cuts each frame into equal-sized shards,
 * groups them into erasure-coded blocks and emits one packet per shard through a callback. A
 * reassembler takes shard packets in any order, rebuilds blocks from whichever data or repair
 * shards arrive, and pop() releases completed frames with a count of frames skipped before them.
 * Helpers packetize seeded random frames with metadata derived from the frame number, re-encode
 * decoded headers to forge inconsistent shards, and build shards by hand. The tests cover shard
 * geometry, argument checks, loss recovery, frame ordering, eviction among eight held frames and a
 * memory bound.
 */
#include <gtest/gtest.h>
#include <tesk.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "core/video_transport/reassembler_memory.h"

namespace {

using Packet = std::vector<uint8_t>;

// Seeded, so the same size and seed always give the same bytes; callers vary the seed to tell
// frames apart.
std::vector<uint8_t> random_frame(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> f(size);
  for (auto &b : f) b = uint8_t(rng());
  return f;
}

// expect_frame() recomputes the metadata from the frame number alone: flags are its low bit,
// capture time is 1000000 + n and encode time is 500 + n.
tesk_frame_meta meta_for(uint32_t number) { return {number, uint8_t(number & 1), 1000000ull + number, 500 + number}; }

std::vector<Packet> packetize(const std::vector<uint8_t> &frame, uint32_t number, size_t max_packet = 1376,
                              int percent = 20, int min_repair = 1) {
  // The deleter frees the packetizer on every return path.
  std::unique_ptr<tesk_packetizer, decltype(&tesk_packetizer_destroy)> p(
      tesk_packetizer_create(max_packet, percent, min_repair), tesk_packetizer_destroy);
  EXPECT_TRUE(p);
  std::vector<Packet> out;
  tesk_frame_meta meta = meta_for(number);
  // The captureless lambda converts to a plain function pointer; `out` comes back to it as the
  // user pointer.
  int n = tesk_packetizer_send_frame(
      p.get(), 77, &meta, frame.data(), frame.size(),
      [](void *user, const uint8_t *pkt, size_t len) { static_cast<std::vector<Packet> *>(user)->emplace_back(pkt, pkt + len); },
      &out);
  // The return value must equal the number of packets delivered to the callback.
  EXPECT_EQ(n, int(out.size()));
  return out;
}

// A decode failure is non-fatal, and a zeroed header is returned.
tesk_shard_header header_of(const Packet &p) {
  tesk_shard_header sh{};
  const uint8_t *payload;
  size_t len;
  EXPECT_EQ(tesk_decode_video_shard(p.data(), p.size(), &sh, &payload, &len), 0);
  return sh;
}

// Rewrites a shard packet's header fields (payload kept).
template <typename F>
Packet edit(const Packet &p, F change) {
  tesk_shard_header sh{};
  const uint8_t *payload;
  size_t len;
  EXPECT_EQ(tesk_decode_video_shard(p.data(), p.size(), &sh, &payload, &len), 0);
  std::vector<uint8_t> body(payload, payload + len);
  change(sh, body);
  // Every shard packet is 42 header bytes plus its payload, the same size
  // CutsFramesIntoEvenShardsAndBlocks checks.
  Packet out(42 + body.size());
  tesk_header hdr{TESK_PKT_VIDEO_SHARD, 0, 77};
  // The encoder must fill the buffer exactly; a shorter result means the edited header did not
  // encode.
  EXPECT_EQ(tesk_encode_video_shard(out.data(), out.size(), &hdr, &sh, body.data(), body.size()), out.size());
  return out;
}

struct Reassembler {
  std::unique_ptr<tesk_reassembler, decltype(&tesk_reassembler_destroy)> r{nullptr, tesk_reassembler_destroy};
  // The argument is the largest frame size accepted; the default is 32 MiB. A frame_size of 300001
  // is rejected under a 300000 limit.
  explicit Reassembler(uint64_t max = 32u << 20) : r(tesk_reassembler_create(max), tesk_reassembler_destroy) {}
  int push(const Packet &p) { return tesk_reassembler_push(r.get(), p.data(), p.size()); }
  // Only the last push's result is returned, so callers learn whether a frame is waiting once
  // every packet is in.
  int push_all(const std::vector<Packet> &ps) {
    int last = 0;
    for (auto &p : ps) last = push(p);
    return last;
  }
  tesk_reassembler_stats stats() {
    tesk_reassembler_stats s;
    tesk_reassembler_get_stats(r.get(), &s);
    return s;
  }
};

void expect_frame(const tesk_frame &f, const std::vector<uint8_t> &data, uint32_t number) {
  EXPECT_EQ(f.frame_number, number);
  tesk_frame_meta m = meta_for(number);
  EXPECT_EQ(f.flags, m.flags);
  EXPECT_EQ(f.capture_us, m.capture_us);
  EXPECT_EQ(f.encode_us, m.encode_us);
  ASSERT_EQ(f.size, data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), f.data)) << "frame " << number << " differs";
}

TEST(VideoPacketizer, CutsFramesIntoEvenShardsAndBlocks) {
  // The shard payload is the frame split evenly over the fewest shards that fit max_packet minus
  // 42: 10000 bytes into 1334 bytes needs 8 shards of 1250. Blocks hold at most 64 shards, spread
  // evenly with the earlier blocks one larger: 201 shards give 51, 50, 50, 50. Repair is percent
  // of a block's data shards rounded up, at least min_repair: 10 percent of 51 gives 6. d + r
  // stops at 255, so 64 data shards get 191.
  struct Case {
    size_t size, max_packet;
    int percent, min_repair;
    uint32_t shard, total, blocks;
    std::vector<uint32_t> first_blocks_data;  // data shards of the first blocks
    std::vector<uint32_t> repair;             // repair shards of those blocks
  } cases[] = {
      {1, 1376, 20, 1, 1, 1, 1, {1}, {1}},
      {10000, 1376, 20, 0, 1250, 8, 1, {8}, {2}},
      {10000, 1176, 20, 0, 1112, 9, 1, {9}, {2}},
      {200 * 1334, 1376, 10, 0, 1334, 200, 4, {50, 50, 50, 50}, {5, 5, 5, 5}},
      {201 * 1334, 1376, 10, 0, 1334, 201, 4, {51, 50}, {6, 5}},
      {64 * 100, 142, 0, 0, 100, 64, 1, {64}, {0}},
      {64 * 100, 142, 0, 3, 100, 64, 1, {64}, {3}},
      {64 * 100, 142, 1000, 0, 100, 64, 1, {64}, {191}},  // cut to 255 shards
      {5000, 43, 20, 0, 1, 5000, 79, {64}, {13}},
  };
  for (const Case &c : cases) {
    auto packets = packetize(random_frame(c.size, 1), 9, c.max_packet, c.percent, c.min_repair);
    ASSERT_FALSE(packets.empty());
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> blocks;  // index -> data, repair
    uint32_t data_total = 0;
    for (auto &p : packets) {
      EXPECT_LE(p.size(), c.max_packet);
      // Every packet of a frame must carry the same shard size, block count and frame size.
      auto sh = header_of(p);
      EXPECT_EQ(sh.payload_size, c.shard) << c.size;
      EXPECT_EQ(p.size(), 42 + c.shard);
      EXPECT_EQ(sh.block_count, c.blocks);
      EXPECT_EQ(sh.frame_size, c.size);
      blocks[sh.block_index] = {sh.data_shards, sh.repair_shards};
      // A shard_index below data_shards marks a data shard; counting these gives the total.
      if (sh.shard_index < sh.data_shards) ++data_total;
    }
    EXPECT_EQ(data_total, c.total) << c.size;
    EXPECT_EQ(blocks.size(), c.blocks);
    for (size_t b = 0; b < c.first_blocks_data.size(); ++b) {
      EXPECT_EQ(blocks[uint32_t(b)].first, c.first_blocks_data[b]) << c.size << " block " << b;
      EXPECT_EQ(blocks[uint32_t(b)].second, c.repair[b]) << c.size << " block " << b;
    }
  }
}

TEST(VideoPacketizer, RefusesBadArguments) {
  // 42 bytes leaves no room for payload, 1473 is refused, and 43 is the smallest size accepted,
  // giving 1-byte shards.
  EXPECT_EQ(tesk_packetizer_create(42, 20, 1), nullptr);
  EXPECT_EQ(tesk_packetizer_create(1473, 20, 1), nullptr);
  tesk_packetizer *p = tesk_packetizer_create(43, 20, 1);
  ASSERT_NE(p, nullptr);
  std::vector<uint8_t> frame(5000000);
  tesk_frame_meta meta = meta_for(1);
  auto sink = [](void *, const uint8_t *, size_t) {};
  EXPECT_EQ(tesk_packetizer_send_frame(p, 1, &meta, frame.data(), 0, sink, nullptr), -1);
  EXPECT_EQ(tesk_packetizer_send_frame(p, 1, nullptr, frame.data(), 10, sink, nullptr), -1);
  EXPECT_EQ(tesk_packetizer_send_frame(p, 1, &meta, nullptr, 10, sink, nullptr), -1);
  EXPECT_EQ(tesk_packetizer_send_frame(p, 1, &meta, frame.data(), 10, nullptr, nullptr), -1);
  // 2^32 does not fit a 32-bit frame size.
  EXPECT_EQ(tesk_packetizer_send_frame(p, 1, &meta, frame.data(), uint64_t(1) << 32, sink, nullptr), -1);
  // One-byte shards: 5,000,000 shards are too many.
  EXPECT_EQ(tesk_packetizer_send_frame(p, 1, &meta, frame.data(), frame.size(), sink, nullptr), -1);
  tesk_packetizer_destroy(p);
  // Destroying null is accepted.
  tesk_packetizer_destroy(nullptr);
}

// Delivery orders and losses that must all give the frame back intact.
TEST(VideoReassembler, RebuildsFramesFromAnyOrderAndRepairableLoss) {
  enum Order { kInOrder, kReversed, kShuffled, kDuplicated };
  struct Case {
    size_t size;
    Order order;
    bool lose_max;  // lose as many shards per block as it has repair shards
  } cases[] = {
      {1, kInOrder, false},       {1, kReversed, true},        {10000, kReversed, false},
      {10000, kShuffled, true},   {300000, kDuplicated, true}, {300000, kShuffled, true},
      {1 << 20, kShuffled, true}, {1 << 20, kReversed, false},
  };
  // One generator serves all cases, so every shuffle differs yet repeats from run to run.
  std::mt19937 rng(5);
  for (const Case &c : cases) {
    auto frame = random_frame(c.size, uint32_t(c.size));
    auto packets = packetize(frame, 40);
    uint64_t lost_data = 0;
    if (c.lose_max) {
      // Per block, drop `repair` random shards of its d + r (data or repair).
      std::map<uint16_t, std::vector<size_t>> by_block;
      for (size_t i = 0; i < packets.size(); ++i) by_block[header_of(packets[i]).block_index].push_back(i);
      std::vector<bool> drop(packets.size());
      for (auto &[b, idx] : by_block) {
        std::shuffle(idx.begin(), idx.end(), rng);
        // Every shard of a block carries the same repair count, so any one of them can be read.
        auto sh = header_of(packets[idx[0]]);
        // Dropping exactly r of a block's d + r shards leaves the d it needs, the least that still
        // rebuilds it.
        for (int k = 0; k < sh.repair_shards; ++k) {
          drop[idx[k]] = true;
          // Only lost data shards need rebuilding, so only those are counted.
          if (header_of(packets[idx[k]]).shard_index < sh.data_shards) ++lost_data;
        }
      }
      std::vector<Packet> kept;
      for (size_t i = 0; i < packets.size(); ++i)
        if (!drop[i]) kept.push_back(packets[i]);
      packets = kept;
    }
    if (c.order == kReversed) std::reverse(packets.begin(), packets.end());
    if (c.order == kShuffled) std::shuffle(packets.begin(), packets.end(), rng);
    if (c.order == kDuplicated) {
      std::vector<Packet> twice;
      for (auto &p : packets) twice.push_back(p), twice.push_back(p);
      packets = twice;
    }
    Reassembler r;
    // Every push before the last must be accepted; the last must report a waiting frame.
    for (size_t i = 0; i + 1 < packets.size(); ++i) ASSERT_GE(r.push(packets[i]), 0);
    EXPECT_EQ(r.push(packets.back()), 1) << c.size;
    tesk_frame f;
    // lost is preset so the test can see that pop() writes it.
    uint32_t lost = 99;
    ASSERT_EQ(tesk_reassembler_pop(r.r.get(), &f, &lost), 1) << c.size;
    expect_frame(f, frame, 40);
    EXPECT_EQ(lost, 0u);
    // Shards that arrive after their block was rebuilt are not needed, so out of
    // order the erasure code may rebuild more than was lost.
    if (c.order == kInOrder || c.order == kDuplicated) {
      EXPECT_EQ(f.recovered, lost_data);
    } else {
      EXPECT_GE(f.recovered, lost_data);
    }
    EXPECT_EQ(r.stats().shards_recovered, f.recovered);
    EXPECT_EQ(r.stats().frames_completed, 1u);
    EXPECT_EQ(r.stats().packets_rejected, 0u);
    // A frame is popped only once.
    EXPECT_EQ(tesk_reassembler_pop(r.r.get(), &f, &lost), 0);
  }
}

TEST(VideoReassembler, DuplicateShardChangesNothing) {
  auto frame = random_frame(5000, 2);
  auto packets = packetize(frame, 3);
  Reassembler r;
  EXPECT_EQ(r.push(packets[0]), 0);
  EXPECT_EQ(r.push(packets[0]), 0);
  EXPECT_EQ(r.stats().shards_accepted, 1u);
  for (auto &p : packets) r.push(p);
  // The frame completed earlier is still waiting for pop(), so even this duplicate push reports 1.
  EXPECT_EQ(r.push(packets[1]), 1);  // still reports the waiting frame
}

TEST(VideoReassembler, TooManyLossesNeverReleaseAFrame) {
  auto f1 = random_frame(100000, 1), f2 = random_frame(100000, 2);
  auto p1 = packetize(f1, 1), p2 = packetize(f2, 2);
  Reassembler r;
  // Frame 1 loses one shard more than its first block can repair.
  auto sh = header_of(p1[0]);
  int drop = sh.repair_shards + 1;
  std::vector<Packet> kept(p1.begin() + drop, p1.end());
  EXPECT_EQ(r.push_all(kept), 0);
  tesk_frame f;
  uint32_t lost;
  EXPECT_EQ(tesk_reassembler_pop(r.r.get(), &f, &lost), 0);
  // Frame 2 completing releases it and counts frame 1 as lost.
  EXPECT_EQ(r.push_all(p2), 1);
  ASSERT_EQ(tesk_reassembler_pop(r.r.get(), &f, &lost), 1);
  expect_frame(f, f2, 2);
  EXPECT_EQ(lost, 1u);
  EXPECT_EQ(r.stats().frames_skipped, 1u);
  // Frame 1 was freed; its remaining shards are late now.
  EXPECT_EQ(r.push(p1[0]), 0);
  EXPECT_EQ(tesk_reassembler_pop(r.r.get(), &f, &lost), 0);
}

TEST(VideoReassembler, FramesCompletingOutOfOrder) {
  std::map<uint32_t, std::vector<uint8_t>> frames;
  std::map<uint32_t, std::vector<Packet>> packets;
  for (uint32_t n : {5u, 6u, 7u}) frames[n] = random_frame(20000, n), packets[n] = packetize(frames[n], n);
  Reassembler r;
  EXPECT_EQ(r.push(packets[6][0]), 0);  // 6 starts but does not finish
  // Frame 5 completes while frame 6 is still partial.
  EXPECT_EQ(r.push_all(packets[5]), 1);
  EXPECT_EQ(r.push_all(packets[7]), 1);
  EXPECT_EQ(r.push_all(packets[6]), 1);  // 6 was freed when 7 completed; now late
  tesk_frame f;
  uint32_t lost;
  ASSERT_EQ(tesk_reassembler_pop(r.r.get(), &f, &lost), 1);
  expect_frame(f, frames[5], 5);
  EXPECT_EQ(lost, 0u);
  ASSERT_EQ(tesk_reassembler_pop(r.r.get(), &f, &lost), 1);
  expect_frame(f, frames[7], 7);
  // Frame 6, which never completed, counts as lost ahead of 7.
  EXPECT_EQ(lost, 1u);
  EXPECT_EQ(tesk_reassembler_pop(r.r.get(), &f, &lost), 0);
  EXPECT_EQ(r.stats().frames_completed, 2u);
  EXPECT_EQ(r.stats().frames_skipped, 1u);
}

TEST(VideoReassembler, BaseMovesBackOnlyBeforeTheFirstFrame) {
  struct Case {
    uint32_t first, earlier;
    bool moves_back;
  } cases[] = {{100, 97, true}, {100, 93, true}, {100, 92, false}, {2, 0xFFFFFFFEu, true}};
  for (const Case &c : cases) {
    auto early = random_frame(3000, c.earlier);
    auto pe = packetize(early, c.earlier);
    auto pf = packetize(random_frame(3000, c.first), c.first);
    Reassembler r;
    EXPECT_EQ(r.push(pf[0]), 0);
    // The earlier frame completes only when the base could move back to it.
    EXPECT_EQ(r.push_all(pe), c.moves_back ? 1 : 0) << c.earlier;
    tesk_frame f;
    uint32_t lost = 99;
    if (c.moves_back) {
      ASSERT_EQ(tesk_reassembler_pop(r.r.get(), &f, &lost), 1);
      expect_frame(f, early, c.earlier);
      EXPECT_EQ(lost, 0u);
    }
  }
  // After a frame completed, anything before the base is late.
  auto a = packetize(random_frame(3000, 1), 50), b = packetize(random_frame(3000, 2), 49);
  Reassembler r;
  EXPECT_EQ(r.push_all(a), 1);
  tesk_frame f;
  // pop() also accepts a null lost pointer.
  ASSERT_EQ(tesk_reassembler_pop(r.r.get(), &f, nullptr), 1);
  // Late shards are dropped without being counted as rejected.
  EXPECT_EQ(r.push_all(b), 0);
  EXPECT_EQ(r.stats().packets_rejected, 0u);
}

TEST(VideoReassembler, EvictsTheOldestOfEightIncompleteFrames) {
  std::map<uint32_t, std::vector<Packet>> p;
  std::map<uint32_t, std::vector<uint8_t>> frames;
  for (uint32_t n = 10; n <= 19; ++n) frames[n] = random_frame(4000, n), p[n] = packetize(frames[n], n);
  Reassembler r;
  for (uint32_t n = 11; n <= 18; ++n) EXPECT_EQ(r.push(p[n][0]), 0);  // eight frames held
  // A newer frame evicts 11, the oldest; 11's later shards find no slot.
  EXPECT_EQ(r.push(p[19][0]), 0);
  EXPECT_EQ(r.push_all(std::vector<Packet>(p[11].begin() + 1, p[11].end())), 0);
  // 12 is still held and completes.
  EXPECT_EQ(r.push_all(std::vector<Packet>(p[12].begin() + 1, p[12].end())), 1);
  tesk_frame f;
  uint32_t lost;
  ASSERT_EQ(tesk_reassembler_pop(r.r.get(), &f, &lost), 1);
  expect_frame(f, frames[12], 12);
  // Frame 11, which was evicted, counts as lost ahead of 12.
  EXPECT_EQ(lost, 1u);
}

TEST(VideoReassembler, IgnoresAFrameOlderThanAllHeld) {
  std::map<uint32_t, std::vector<Packet>> p;
  for (uint32_t n = 20; n <= 28; ++n) p[n] = packetize(random_frame(4000, n), n);
  Reassembler r;
  for (uint32_t n = 21; n <= 28; ++n) EXPECT_EQ(r.push(p[n][0]), 0);
  // 20 lies before the base 21 but within 7: the base moves back, yet no slot
  // holds anything older, so its shards find no room.
  EXPECT_EQ(r.push_all(p[20]), 0);
  // The eight accepted shards are the first shards of 21 to 28; none of frame 20's was taken.
  EXPECT_EQ(r.stats().shards_accepted, 8u);
  // Each of 21 to 28 completes, so every push_all reports a waiting frame.
  for (uint32_t n = 21; n <= 28; ++n) EXPECT_EQ(r.push_all(p[n]), 1);
  tesk_frame f;
  uint32_t lost;
  ASSERT_EQ(tesk_reassembler_pop(r.r.get(), &f, &lost), 1);
  EXPECT_EQ(f.frame_number, 21u);
  EXPECT_EQ(lost, 1u);  // 20 never came
}

TEST(VideoReassembler, RejectsInconsistentShards) {
  auto frame = random_frame(200000, 3);
  auto packets = packetize(frame, 8);
  using Edit = void (*)(tesk_shard_header &, std::vector<uint8_t> &);
  struct Case {
    const char *what;
    Edit edit;
  } cases[] = {
      {"payload shorter than L", [](tesk_shard_header &, std::vector<uint8_t> &b) { b.pop_back(); }},
      {"L above 1430",
       [](tesk_shard_header &s, std::vector<uint8_t> &b) { s.payload_size = 1431, b.resize(1431); }},
      {"zero frame size", [](tesk_shard_header &s, std::vector<uint8_t> &) { s.frame_size = 0; }},
      {"frame over the limit", [](tesk_shard_header &s, std::vector<uint8_t> &) { s.frame_size = 300001; }},
      {"no data shards", [](tesk_shard_header &s, std::vector<uint8_t> &) { s.data_shards = 0; }},
      {"65 data shards", [](tesk_shard_header &s, std::vector<uint8_t> &) { s.data_shards = 65; }},
      {"d + r over 255", [](tesk_shard_header &s, std::vector<uint8_t> &) { s.repair_shards = 255 - s.data_shards + 1; }},
      {"index past d + r",
       [](tesk_shard_header &s, std::vector<uint8_t> &) { s.shard_index = uint8_t(s.data_shards + s.repair_shards); }},
      {"wrong block count", [](tesk_shard_header &s, std::vector<uint8_t> &) { ++s.block_count; }},
      {"block index past count", [](tesk_shard_header &s, std::vector<uint8_t> &) { s.block_index = s.block_count; }},
      {"data shards off the geometry", [](tesk_shard_header &s, std::vector<uint8_t> &) { --s.data_shards; }},
      {"block offset off the geometry", [](tesk_shard_header &s, std::vector<uint8_t> &) { s.block_offset += 1; }},
  };
  // Each edit goes into a fresh reassembler with a 300000-byte frame limit, so one bad header is
  // the only rejection counted.
  for (const Case &c : cases) {
    Reassembler r(300000);
    EXPECT_EQ(r.push(edit(packets[0], c.edit)), -1) << c.what;
    EXPECT_EQ(r.stats().packets_rejected, 1u) << c.what;
  }
  Reassembler r(300000);
  // 41 bytes is one short of the 42-byte header.
  EXPECT_EQ(r.push(Packet(packets[0].begin(), packets[0].begin() + 41)), -1);  // truncated header
  Packet wrong_type = packets[0];
  // Byte 2 of the packet holds its type.
  wrong_type[2] = TESK_PKT_AUDIO;
  EXPECT_EQ(r.push(wrong_type), -1);
  EXPECT_EQ(tesk_reassembler_push(nullptr, packets[0].data(), packets[0].size()), -1);
  // The push on a null reassembler touches no stats, so r counts exactly two rejections.
  EXPECT_EQ(r.stats().packets_rejected, 2u);
}

TEST(VideoReassembler, RejectsShardsThatDisagreeWithTheirFrame) {
  auto frame = random_frame(200000, 4);
  auto packets = packetize(frame, 8);
  using Edit = void (*)(tesk_shard_header &, std::vector<uint8_t> &);
  Edit edits[] = {
      [](tesk_shard_header &s, std::vector<uint8_t> &) { s.frame_flags ^= 1; },
      [](tesk_shard_header &s, std::vector<uint8_t> &) { s.capture_us += 1; },
      [](tesk_shard_header &s, std::vector<uint8_t> &) { s.encode_us += 1; },
      [](tesk_shard_header &s, std::vector<uint8_t> &) { s.repair_shards += 1; },  // another repair count in the block
  };
  for (Edit e : edits) {
    Reassembler r;
    EXPECT_EQ(r.push(packets[0]), 0);
    // A shard whose frame or block fields disagree with the frame's first shard is rejected.
    EXPECT_EQ(r.push(edit(packets[1], e)), -1);
    EXPECT_EQ(r.stats().packets_rejected, 1u);
    // The untouched packets from index 1 on, including the real packets[1], still complete the
    // frame.
    EXPECT_EQ(r.push_all(std::vector<Packet>(packets.begin() + 1, packets.end())), 1);
    tesk_frame f;
    ASSERT_EQ(tesk_reassembler_pop(r.r.get(), &f, nullptr), 1);
    expect_frame(f, frame, 8);
  }
}

TEST(VideoReassembler, CreateChecksTheLimit) {
  // Both zero and 2^32 are refused as limits.
  EXPECT_EQ(tesk_reassembler_create(0), nullptr);
  EXPECT_EQ(tesk_reassembler_create(uint64_t(1) << 32), nullptr);
  tesk_reassembler_destroy(nullptr);
  tesk_frame f;
  // pop() on null reports no frame.
  EXPECT_EQ(tesk_reassembler_pop(nullptr, &f, nullptr), 0);
}

// A hand-made shard of a frame of frame_size bytes cut into shards of L bytes:
// data shard `shard` of its block, no repair shards.
Packet crafted_shard(uint32_t number, uint32_t frame_size, uint32_t L, uint32_t shard) {
  // With frame_size 4194304 and L 1430 there are 2934 shards in 46 blocks: per is 63 and rem is
  // 36. The first 36 blocks hold 64 shards and the other ten hold 63, the same split the
  // packetizer uses.
  const uint32_t total = (frame_size + L - 1) / L;
  const uint32_t blocks = (total + 63) / 64;
  const uint32_t per = total / blocks, rem = total % blocks;
  // The walk below adds one block size after another until `shard` falls inside. b and first end
  // as that block and its first shard number.
  uint32_t b = 0, first = 0;
  while (first + per + (b < rem ? 1 : 0) <= shard) first += per + (b < rem ? 1 : 0), ++b;
  tesk_shard_header sh{};
  sh.frame_number = number;
  sh.block_index = uint16_t(b);
  sh.block_count = uint16_t(blocks);
  sh.shard_index = uint8_t(shard - first);
  sh.data_shards = uint8_t(per + (b < rem ? 1 : 0));
  sh.payload_size = uint16_t(L);
  sh.frame_size = frame_size;
  // Every shard holds L bytes, so a block starts at its first shard number times L.
  sh.block_offset = first * L;
  tesk_header hdr{TESK_PKT_VIDEO_SHARD, 0, 1};
  // A filler payload; it is never checked, because these frames never complete.
  std::vector<uint8_t> payload(L, 0x5A);
  Packet p(42 + L);
  EXPECT_EQ(tesk_encode_video_shard(p.data(), p.size(), &hdr, &sh, payload.data(), L), p.size());
  return p;
}

// A sender that never completes its frames and spreads tiny shards over them
// must not make the reassembler hold storage for eight whole frames: shards
// below any host's cut are refused, and what legal shards reserve stays under
// the bound, the oldest incomplete frame making room.
TEST(VideoReassembler, NeverCompletingFramesStayUnderTheMemoryBound) {
  // 4 MiB is both the frame limit and the size of each crafted frame.
  const uint32_t max = 4u << 20;
  Reassembler r(max);
  const size_t bound = tesk_reassembler_byte_bound(r.r.get());
  // The bound must stay under what three whole frames at the limit would take.
  EXPECT_LT(bound, size_t(3) * max);

  // 8-byte shards of a 4 MiB frame are refused outright.
  EXPECT_EQ(r.push(crafted_shard(1, max, 8, 0)), -1);  // a few bytes each
  EXPECT_EQ(r.stats().packets_rejected, 1u);

  // 1430-byte shards taken every 97th out of 2933 give 31 shards to each of eight frames, and none
  // of them completes.
  for (uint32_t n = 1; n <= 8; ++n)
    for (uint32_t shard = 0; shard < max / 1430; shard += 97) EXPECT_EQ(r.push(crafted_shard(n, max, 1430, shard)), 0);
  EXPECT_LE(tesk_reassembler_reserved_bytes(r.r.get()), bound);

  // A normal lossy stream afterwards comes through whole.
  std::mt19937 rng(5);
  // Frame sizes vary with n, so the shard geometry changes from frame to frame.
  for (uint32_t n = 20; n < 40; ++n) {
    auto frame = random_frame(50000 + n * 997, n);
    auto packets = packetize(frame, n, 1376, 20, 1);
    std::vector<Packet> kept;
    for (auto &p : packets)
      if (rng() % 100 >= 5) kept.push_back(p);
    r.push_all(kept);
    tesk_frame f;
    // Each frame must come out at once, even though the eight crafted frames are still held.
    ASSERT_EQ(tesk_reassembler_pop(r.r.get(), &f, nullptr), 1) << n;
    expect_frame(f, frame, n);
    // Reservations stay within the bound after every frame.
    EXPECT_LE(tesk_reassembler_reserved_bytes(r.r.get()), bound);
  }
}

}  // namespace
