/*
 * Checks the tesk_fec erasure code over GF(2^8). Its repair shards must be byte-identical to
 * ISA-L's Cauchy-matrix encoding. A decode must succeed exactly when the lost data shards are no
 * more than the repair shards present. The vector and table kernels must agree, and the size
 * limits must hold. Block keeps k data shards followed by m repair shards. encode fills the repair
 * shards in place, and erase_and_decode works on a scrambled copy, so one encoded Block serves
 * many erasure patterns. slow_mul is the reference multiply that the kernels are checked against.
 */
#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>
#include <tesk.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace {

// Carry-less multiply reduced by 0x11d, written independently of the tables.
uint8_t slow_mul(unsigned a, unsigned b) {
  unsigned r = 0;
  // Shift-and-add with reduction by the field polynomial. For example, slow_mul(2, 0x80) shifts a
  // seven times to 0x100, reduces that to 0x1d, and returns 0x1d.
  while (b) {
    if (b & 1) r ^= a;
    a <<= 1;
    if (a & 0x100) a ^= 0x11d;
    b >>= 1;
  }
  return uint8_t(r);
}

// One encoded block of k + m equal-length shards. Each test fills and encodes a Block once, then
// runs many decodes against it.
struct Block {
  int k, m;
  size_t len;
  std::vector<std::vector<uint8_t>> shards;  // k data then m repair

  // Only the data shards get random bytes; the repair shards start as zeros until encode fills
  // them. The seeded generator makes every run reproducible.
  Block(int k_, int m_, size_t len_, std::mt19937 &rng) : k(k_), m(m_), len(len_), shards(k_ + m_) {
    for (int i = 0; i < k + m; ++i) {
      shards[i].resize(len);
      if (i < k)
        for (auto &b : shards[i]) b = uint8_t(rng());
    }
  }
  std::vector<const uint8_t *> data() const {
    std::vector<const uint8_t *> p;
    for (int i = 0; i < k; ++i) p.push_back(shards[i].data());
    return p;
  }
  std::vector<uint8_t *> repair() {
    std::vector<uint8_t *> p;
    for (int i = k; i < k + m; ++i) p.push_back(shards[i].data());
    return p;
  }
  void encode(int kernel = TESK_FEC_KERNEL_AUTO) {
    auto d = data();
    auto r = repair();
    // With m = 0 the repair array is passed as nullptr, which the encoder accepts, as
    // RefusesBadArguments shows.
    ASSERT_EQ(tesk_fec_encode_with(kernel, k, m, len, d.data(), m ? r.data() : nullptr), 0);
  }
  // Erases the data shards not marked present (into fresh garbage buffers) and
  // decodes; returns the decoder's result and checks the rebuilt bytes on success.
  int erase_and_decode(const std::vector<uint8_t> &present, std::mt19937 &rng) {
    // The decode runs on a copy, so shards stays the reference. Missing shards get fresh random
    // bytes, so a decoder that merely read stale contents would fail the comparison.
    std::vector<std::vector<uint8_t>> work = shards;
    for (int i = 0; i < k + m; ++i)
      if (!present[i])
        for (auto &b : work[i]) b = uint8_t(rng());
    // A snapshot taken before decoding shows that the decoder never writes into shards marked
    // present.
    std::vector<std::vector<uint8_t>> before = work;
    std::vector<uint8_t *> ptrs;
    for (auto &s : work) ptrs.push_back(s.data());
    int rc = tesk_fec_decode(k, m, len, ptrs.data(), present.data());
    if (rc == 0) {
      // Only the data shards must be rebuilt; lost repair shards may keep their garbage.
      for (int i = 0; i < k; ++i) EXPECT_EQ(work[i], shards[i]) << "data shard " << i;
    }
    for (int i = 0; i < k + m; ++i) {
      if (present[i]) {
        EXPECT_EQ(work[i], before[i]) << "present shard " << i << " changed";
      }
    }
    return rc;
  }
};

std::vector<std::vector<uint8_t>> isal_repair(const Block &b) {
  // The (k+m) x k Cauchy matrix starts with the identity rows for the data shards, so the coding
  // rows begin at offset k*k. ec_init_tables needs 32 table bytes per coefficient.
  std::vector<uint8_t> matrix((b.k + b.m) * b.k);
  gf_gen_cauchy1_matrix(matrix.data(), b.k + b.m, b.k);
  std::vector<uint8_t> tables(32 * b.k * b.m);
  ec_init_tables(b.k, b.m, matrix.data() + b.k * b.k, tables.data());
  std::vector<std::vector<uint8_t>> out(b.m, std::vector<uint8_t>(b.len));
  std::vector<uint8_t *> d, r;
  for (int i = 0; i < b.k; ++i) d.push_back(const_cast<uint8_t *>(b.shards[i].data()));
  for (auto &s : out) r.push_back(s.data());
  ec_encode_data(int(b.len), b.k, b.m, tables.data(), d.data(), r.data());
  return out;
}

TEST(FecCode, RepairBytesMatchIsal) {
  std::mt19937 rng(7);
  for (int kernel : {TESK_FEC_KERNEL_TABLE, TESK_FEC_KERNEL_SSSE3}) {
    if (!tesk_fec_kernel_available(kernel)) continue;
    for (int k = 1; k <= 64; ++k) {
      // The list includes 255 - k, so every k is also tried with the full 255 shards. Lengths
      // range from 1 to 700.
      for (int m : {1, 2, 3, 13, 64, 255 - k}) {
        if (m > 255 - k) continue;
        size_t len = 1 + rng() % 700;
        Block b(k, m, len, rng);
        b.encode(kernel);
        auto want = isal_repair(b);
        for (int i = 0; i < m; ++i)
          ASSERT_EQ(b.shards[k + i], want[i]) << "kernel " << kernel << " k " << k << " m " << m << " len " << len
                                              << " repair " << i;
      }
    }
  }
}

TEST(FecCode, SingleDataShardRepairIsScaledCopy) {
  std::mt19937 rng(3);
  Block b(1, 4, 33, rng);
  b.encode();
  for (int i = 0; i < 4; ++i) {
    // With a single data shard, each repair shard is that shard times one constant. The loop finds
    // the constant by brute force as the field inverse of 1 + i.
    unsigned c = 1;
    while (slow_mul(c, unsigned(1 + i)) != 1) ++c;  // 1 / ((1 + i) xor 0)
    for (size_t x = 0; x < 33; ++x) ASSERT_EQ(b.shards[1 + i][x], slow_mul(c, b.shards[0][x])) << i;
  }
  // Any one repair shard alone rebuilds the data shard.
  for (int r = 0; r < 4; ++r) {
    std::vector<uint8_t> present(5, 0);
    present[1 + r] = 1;
    EXPECT_EQ(b.erase_and_decode(present, rng), 0) << "repair " << r;
  }
}

TEST(FecCode, RecoversEveryErasurePatternForSmallBlocks) {
  std::mt19937 rng(11);
  for (int k = 1; k <= 5; ++k) {
    for (int m = 0; m <= 4; ++m) {
      Block b(k, m, 37, rng);
      b.encode();
      const int n = k + m;
      // All 2^n presence masks are tried, up to 512 when k = 5 and m = 4. For example, with k = 3
      // and m = 2, losing data shard 0 while repair shard 4 is present gives 1 lost ≤ 1 present,
      // so the decode must succeed.
      for (unsigned mask = 0; mask < (1u << n); ++mask) {
        std::vector<uint8_t> present(n);
        int lost_data = 0, repair_present = 0;
        for (int i = 0; i < n; ++i) {
          present[i] = (mask >> i) & 1;
          if (!present[i] && i < k) ++lost_data;
          if (present[i] && i >= k) ++repair_present;
        }
        int want = lost_data <= repair_present ? 0 : -1;
        EXPECT_EQ(b.erase_and_decode(present, rng), want) << "k " << k << " m " << m << " mask " << mask;
      }
    }
  }
}

TEST(FecCode, RecoversRandomPatternsForFullBlocks) {
  std::mt19937 rng(13);
  for (int m : {1, 8, 20, 64, 191}) {
    for (size_t len : {1u, 15u, 16u, 17u, 1334u}) {
      Block b(64, m, len, rng);
      b.encode();
      for (int trial = 0; trial < 6; ++trial) {
        std::vector<int> order(64 + m);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<uint8_t> present(64 + m, 1);
        // Losing at most m shards of any kind leaves lost_data ≤ m - lost_repair, which is the
        // number of repair shards present, so every trial must decode.
        int lose = 1 + int(rng() % std::min(m, 64));
        for (int i = 0; i < lose; ++i) present[order[i]] = 0;  // any mix of data and repair
        EXPECT_EQ(b.erase_and_decode(present, rng), 0) << "m " << m << " len " << len;
      }
    }
  }
}

TEST(FecCode, UsesLowestNumberedRepairShards) {
  std::mt19937 rng(5);
  Block b(10, 6, 100, rng);
  b.encode();
  // Two data shards lost, all repair present; the last repair shards are spoilt:
  // only repair 0 and 1 may be read.
  for (int i = 12; i < 16; ++i) std::fill(b.shards[i].begin(), b.shards[i].end(), 0xAA);
  std::vector<uint8_t> present(16, 1);
  present[3] = present[7] = 0;
  EXPECT_EQ(b.erase_and_decode(present, rng), 0);
}

TEST(FecCode, RefusesBadArguments) {
  std::vector<uint8_t> buf(255 * 8);
  std::vector<uint8_t *> p;
  // 255 pointers into one buffer, 8 bytes each, cover the largest shard count any case uses.
  for (int i = 0; i < 255; ++i) p.push_back(buf.data() + i * 8);
  std::vector<const uint8_t *> cp(p.begin(), p.end());
  std::vector<uint8_t> present(255, 1);
  struct Case {
    int k, m;
    size_t len;
    int encode, decode;
  } cases[] = {
      {0, 1, 8, -1, -1},  {65, 1, 8, -1, -1},  {4, -1, 8, -1, -1}, {4, 1, 0, -1, -1},
      {64, 191, 8, 0, 0}, {64, 192, 8, -1, -1}, {1, 254, 8, 0, 0},  {4, 0, 8, 0, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(tesk_fec_encode(c.k, c.m, c.len, cp.data(), p.data()), c.encode) << c.k << "," << c.m << "," << c.len;
    EXPECT_EQ(tesk_fec_decode(c.k, c.m, c.len, p.data(), present.data()), c.decode) << c.k << "," << c.m;
  }
  EXPECT_EQ(tesk_fec_encode(4, 2, 8, nullptr, p.data()), -1);
  EXPECT_EQ(tesk_fec_encode(4, 2, 8, cp.data(), nullptr), -1);
  EXPECT_EQ(tesk_fec_encode(4, 0, 8, cp.data(), nullptr), 0);
  EXPECT_EQ(tesk_fec_decode(4, 2, 8, nullptr, present.data()), -1);
  EXPECT_EQ(tesk_fec_decode(4, 2, 8, p.data(), nullptr), -1);
  // m = 0: fine while nothing is missing, a failure as soon as a data shard is.
  present[2] = 0;
  EXPECT_EQ(tesk_fec_decode(4, 0, 8, p.data(), present.data()), -1);
  EXPECT_EQ(tesk_fec_decode(4, 2, 8, p.data(), present.data()), 0);
}

TEST(FecKernels, VectorAndTableAgreeAtEveryLengthAndAlignment) {
  if (!tesk_fec_kernel_available(TESK_FEC_KERNEL_SSSE3)) GTEST_SKIP() << "no SSSE3 here";
  std::mt19937 rng(17);
  std::vector<uint8_t> src(160), base(160);
  for (auto &b : src) b = uint8_t(rng());
  for (auto &b : base) b = uint8_t(rng());
  for (int c = 0; c < 256; ++c) {
    for (size_t len = 1; len <= 100; ++len) {
      for (size_t src_off : {1u, 3u, 8u}) {
        // The destination offset, from 0 to 12, varies with the length and the source offset, so
        // both sides are misaligned in many ways. For example, src_off 3 with len 10 gives (15 +
        // 10) % 13 = 12.
        size_t dst_off = (src_off * 5 + len) % 13;
        for (int add : {0, 1}) {
          // Both kernels start from the same base, so comparing whole vectors also checks that
          // bytes outside the region are left alone, with and without the add flag.
          std::vector<uint8_t> a = base, t = base;
          ASSERT_EQ(tesk_fec_region(TESK_FEC_KERNEL_SSSE3, uint8_t(c), a.data() + dst_off, src.data() + src_off, len, add), 0);
          ASSERT_EQ(tesk_fec_region(TESK_FEC_KERNEL_TABLE, uint8_t(c), t.data() + dst_off, src.data() + src_off, len, add), 0);
          ASSERT_EQ(a, t) << "c " << c << " len " << len << " add " << add;
        }
      }
    }
  }
}

TEST(FecKernels, TableKernelIsFieldMultiplication) {
  std::vector<uint8_t> src(256), dst(256);
  std::iota(src.begin(), src.end(), 0);
  for (int c = 0; c < 256; ++c) {
    // Since src holds 0 to 255, one call per c checks every product c * x against slow_mul.
    ASSERT_EQ(tesk_fec_region(TESK_FEC_KERNEL_AUTO, uint8_t(c), dst.data(), src.data(), 256, 0), 0);
    for (int x = 0; x < 256; ++x) ASSERT_EQ(dst[x], slow_mul(c, x)) << c << "*" << x;
  }
}

}  // namespace
