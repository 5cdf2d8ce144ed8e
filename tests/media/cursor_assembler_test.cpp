// Cursor shape assembly: chunk orders, geometry changes, eviction, hostile chunks.
#include "media/cursor/cursor_assembler.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// One byte range of a shape's pixel data, starting at offset and running len bytes.
struct Chunk {
  uint32_t offset, len;
};

// Builds a header at 4 bytes per pixel (an 8 x 4 shape gives total 128) with offset left at 0;
// send fills in the offset for each chunk.
tesk_cursor_shape shape_of(uint32_t id, uint16_t w, uint16_t h, uint16_t hx = 0, uint16_t hy = 0) {
  tesk_cursor_shape s{};
  s.shape_id = id;
  s.width = w;
  s.height = h;
  s.hot_x = hx;
  s.hot_y = hy;
  s.total = uint32_t(w) * h * 4;
  return s;
}

// Seeded so a failing case gives the same bytes on every run.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto &b : out) b = uint8_t(rng());
  return out;
}

// Sends one chunk of src; returns what add returned.
bool send(CursorAssembler &a, tesk_cursor_shape s, const std::vector<uint8_t> &src, Chunk c, CursorImage *out) {
  // The header's offset and the payload pointer move together, so the bytes sent always match src
  // at that position.
  s.offset = c.offset;
  return a.add(s, src.data() + c.offset, c.len, out);
}

// The cases cover overlaps, repeats and a one-byte hole. In "duplicates", the lengths sent add up
// to 192 after three chunks while bytes 64 to 127 are still missing, so counting bytes received
// instead of bytes covered would complete too early.
TEST(CursorAssembler, CompletesExactlyWhenEveryByteIsCoveredWhateverTheChunkOrder) {
  // An 8 x 4 image: 128 bytes.
  struct Case {
    const char *name;
    std::vector<Chunk> chunks;
  } cases[] = {
      {"forward", {{0, 32}, {32, 32}, {64, 32}, {96, 32}}},
      {"reverse", {{96, 32}, {64, 32}, {32, 32}, {0, 32}}},
      {"overlapping", {{0, 40}, {30, 40}, {60, 40}, {90, 38}}},
      {"duplicates", {{0, 64}, {0, 64}, {0, 64}, {64, 63}, {64, 63}, {127, 1}}},
      {"touching out of order", {{32, 32}, {96, 32}, {0, 32}, {64, 32}}},
      {"one byte gap filled last", {{0, 77}, {78, 50}, {0, 128 - 1 - 50}, {77, 1}}},
      {"one chunk spanning earlier ones", {{10, 5}, {20, 5}, {100, 5}, {0, 128}}},
      {"single chunk", {{0, 128}}},
  };
  const auto src = random_bytes(128, 7);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CursorAssembler a;
    const auto s = shape_of(42, 8, 4, 3, 2);
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      CursorImage out;
      const bool done = send(a, s, src, c.chunks[i], &out);
      // Completion must come on exactly the last chunk. No earlier chunk may report it, and the
      // last one must.
      ASSERT_EQ(done, i + 1 == c.chunks.size()) << "chunk " << i;
      if (!done) continue;
      EXPECT_EQ(out.id, 42u);
      EXPECT_EQ(out.width, 8);
      EXPECT_EQ(out.height, 4);
      EXPECT_EQ(out.hot_x, 3);
      EXPECT_EQ(out.hot_y, 2);
      EXPECT_EQ(out.pixels, src);
      // Once delivered, the shape leaves the partial set and is remembered as complete.
      EXPECT_EQ(a.partial_count(), 0u);
      EXPECT_TRUE(a.is_complete(42));
    }
  }
}

TEST(CursorAssembler, ACompletedShapeIsDeliveredOnceUntilReset) {
  CursorAssembler a;
  const auto src = random_bytes(16, 1);
  const auto s = shape_of(9, 2, 2);
  CursorImage out;
  ASSERT_TRUE(send(a, s, src, {0, 16}, &out));
  CursorImage again;
  again.id = 77;
  // Sending the whole image of a completed id again returns false. The sentinel 77 shows that out
  // is not written.
  EXPECT_FALSE(send(a, s, src, {0, 16}, &again));
  EXPECT_EQ(again.id, 77u);  // untouched
  EXPECT_EQ(a.partial_count(), 0u);
  // reset clears the completed record, so the same id assembles again, and a null out is accepted.
  a.reset();
  EXPECT_FALSE(a.is_complete(9));
  EXPECT_TRUE(send(a, s, src, {0, 16}, nullptr));  // no out: still completes
}

TEST(CursorAssembler, AGeometryChangeMidwayStartsTheShapeOver) {
  const auto first = random_bytes(128, 2), second = random_bytes(128, 3);
  // Both changed headers keep total 128 bytes (4 x 8 x 4 and 8 x 4 x 4), so only the width, height
  // or hot spot tells them apart from the first header.
  struct Case {
    const char *name;
    tesk_cursor_shape changed;
  } cases[] = {
      {"size, same total", shape_of(5, 4, 8, 0, 0)},
      {"hot spot", shape_of(5, 8, 4, 1, 0)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CursorAssembler a;
    // The first half arrives under the original 8 x 4 geometry with no hot spot.
    ASSERT_FALSE(send(a, shape_of(5, 8, 4), first, {0, 64}, nullptr));
    // The rest under the new geometry does not complete: the first half was dropped.
    ASSERT_FALSE(send(a, c.changed, second, {64, 64}, nullptr));
    CursorImage out;
    // Only a resend of bytes 0..64 under the new geometry completes the shape, and every pixel
    // then comes from second.
    ASSERT_TRUE(send(a, c.changed, second, {0, 64}, &out));
    EXPECT_EQ(out.width, c.changed.width);
    EXPECT_EQ(out.hot_x, c.changed.hot_x);
    EXPECT_EQ(out.pixels, second);
  }
}

TEST(CursorAssembler, ANinthShapeInProgressEvictsTheLeastRecentlyTouched) {
  CursorAssembler a;
  const auto src = random_bytes(64, 4);
  // Ids 1 to 8 each get 32 of their 64 bytes, which fills the eight partial slots this test relies
  // on.
  for (uint32_t id = 1; id <= 8; ++id) ASSERT_FALSE(send(a, shape_of(id, 4, 4), src, {0, 32}, nullptr));
  ASSERT_FALSE(send(a, shape_of(1, 4, 4), src, {0, 8}, nullptr));  // 1 touched again: 2 is now the oldest
  // The ninth partial shape replaces id 2, so the count stays at 8.
  ASSERT_FALSE(send(a, shape_of(9, 4, 4), src, {0, 32}, nullptr));
  EXPECT_EQ(a.partial_count(), 8u);
  // Ids 1, 9 and 3 still hold their first halves, so their second halves complete them.
  EXPECT_TRUE(send(a, shape_of(1, 4, 4), src, {32, 32}, nullptr));
  EXPECT_TRUE(send(a, shape_of(9, 4, 4), src, {32, 32}, nullptr));
  EXPECT_TRUE(send(a, shape_of(3, 4, 4), src, {32, 32}, nullptr));
  EXPECT_FALSE(send(a, shape_of(2, 4, 4), src, {32, 32}, nullptr)) << "2 was evicted and starts over";
}

TEST(CursorAssembler, RefusesHostileChunksWithoutTouchingMemory) {
  // Run under AddressSanitizer: a wrong bound shows as an overflow.
  std::vector<uint8_t> data(64, 0xAB);
  // with and total each copy a header and override one field, so a case can break a single rule.
  auto with = [](tesk_cursor_shape s, uint32_t offset) {
    s.offset = offset;
    return s;
  };
  auto total = [](tesk_cursor_shape s, uint32_t t) {
    s.total = t;
    return s;
  };
  struct Case {
    const char *name;
    tesk_cursor_shape shape;
    size_t len;
  } cases[] = {
      {"offset wraps 32 bits", with(shape_of(1, 1024, 1024), 0xFFFFFFF0u), 0x20},
      {"offset past the end", with(shape_of(1, 4, 4), 64), 1},
      {"chunk reaches past the end", with(shape_of(1, 4, 4), 60), 5},
      {"width 1025", shape_of(1, 1025, 1), 4},
      {"height 1025", shape_of(1, 1, 1025), 4},
      {"width 0", shape_of(1, 0, 4), 4},
      {"height 0", shape_of(1, 4, 0), 4},
      {"hot x equal to the width", shape_of(1, 4, 4, 4, 0), 4},
      {"hot y equal to the height", shape_of(1, 4, 4, 0, 4), 4},
      {"total larger than the image", total(shape_of(1, 4, 4), 68), 4},
      {"total smaller than the image", total(shape_of(1, 4, 4), 60), 4},
      {"total 0", total(shape_of(1, 4, 4), 0), 4},
      {"empty chunk", shape_of(1, 4, 4), 0},
      {"id 0", shape_of(0, 4, 4), 4},
  };
  for (const auto &c : cases) {
    CursorAssembler a;
    CursorImage out;
    EXPECT_FALSE(a.add(c.shape, data.data(), c.len, &out)) << c.name;
    // A refused chunk must not create a partial entry either.
    EXPECT_EQ(a.partial_count(), 0u) << c.name;
  }
  // The last byte of the image is a valid chunk.
  CursorAssembler a;
  // Offset 63 with length 1 ends exactly at total 64, so it is accepted and starts one partial
  // shape.
  EXPECT_FALSE(a.add(with(shape_of(1, 4, 4), 63), data.data(), 1, nullptr));
  EXPECT_EQ(a.partial_count(), 1u);
}

TEST(CursorAssembler, AForgottenShapeIsAssembledAgainAndTheOthersStayComplete) {
  CursorAssembler a;
  const std::vector<uint8_t> px(4, 1);
  for (uint32_t id = 1; id <= 3; ++id) ASSERT_TRUE(a.add(shape_of(id, 1, 1), px.data(), 4, nullptr));
  // forget drops only id 2's completion record. Forgetting an unknown id changes nothing.
  a.forget(2);
  a.forget(99);  // never completed: nothing to forget
  EXPECT_FALSE(a.is_complete(2));
  EXPECT_TRUE(a.is_complete(1));
  EXPECT_TRUE(a.is_complete(3));
  EXPECT_TRUE(a.add(shape_of(2, 1, 1), px.data(), 4, nullptr));
  // Id 3 is still remembered as complete, so a repeat is refused.
  EXPECT_FALSE(a.add(shape_of(3, 1, 1), px.data(), 4, nullptr));
}

TEST(CursorAssembler, RemembersOnlyTheNewestCompletedIds) {
  CursorAssembler a;
  const std::vector<uint8_t> px(4, 1);
  // One completion more than the record holds pushes out the oldest id, 1, and keeps ids 2 to n.
  const uint32_t n = uint32_t(CursorAssembler::kMaxCompleted) + 1;
  for (uint32_t id = 1; id <= n; ++id) ASSERT_TRUE(a.add(shape_of(id, 1, 1), px.data(), 4, nullptr));
  EXPECT_FALSE(a.is_complete(1));
  EXPECT_TRUE(a.is_complete(2));
  EXPECT_TRUE(a.is_complete(n));
  // Id n is still remembered, so its repeat returns false. Id 1 was dropped, so it completes
  // again.
  EXPECT_FALSE(a.add(shape_of(n, 1, 1), px.data(), 4, nullptr));
  EXPECT_TRUE(a.add(shape_of(1, 1, 1), px.data(), 4, nullptr)) << "the oldest id was forgotten";
}

}  // namespace
