// Erasure code speed on a 1 MiB frame cut as the packetizer cuts it (1333-byte
// shards, blocks of 60-61 data shards): encode with 20% repair, decode with 10%
// of each block's data shards lost. The table kernel, the SSSE3 kernel and ISA-L
// run side by side; the last lines compare them.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>
#include <tesk.h>

#include <immintrin.h>

#include <cstdio>
#include <random>
#include <vector>

#include "bench/support/run_recorder.h"

namespace {

constexpr size_t kFrame = 1 << 20;
constexpr size_t kShard = 1333;  // ceil(1 MiB / ceil(1 MiB / 1334))
constexpr int kTotal = int((kFrame + kShard - 1) / kShard);
constexpr int kBlocks = (kTotal + 63) / 64;

struct BlockData {
  int k, m;
  std::vector<std::vector<uint8_t>> shards;  // k data, m repair
  std::vector<uint8_t *> ptrs;
  std::vector<uint8_t> lost_present;         // 10% of data shards missing
  std::vector<uint8_t> isal_encode_tables;
};

struct Frame {
  std::vector<BlockData> blocks;
  Frame() {
    std::mt19937 rng(1);
    const int h = kTotal / kBlocks, rem = kTotal % kBlocks;
    for (int b = 0; b < kBlocks; ++b) {
      BlockData bd;
      bd.k = h + (b < rem ? 1 : 0);
      bd.m = (20 * bd.k + 99) / 100;
      bd.shards.assign(bd.k + bd.m, std::vector<uint8_t>(kShard));
      for (int i = 0; i < bd.k; ++i)
        for (auto &x : bd.shards[i]) x = uint8_t(rng());
      for (auto &s : bd.shards) bd.ptrs.push_back(s.data());
      bd.lost_present.assign(bd.k + bd.m, 1);
      for (int lost = 0; lost < (bd.k + 9) / 10;) {
        int i = int(rng() % bd.k);
        if (bd.lost_present[i]) bd.lost_present[i] = 0, ++lost;
      }
      std::vector<uint8_t> matrix((bd.k + bd.m) * bd.k);
      gf_gen_cauchy1_matrix(matrix.data(), bd.k + bd.m, bd.k);
      bd.isal_encode_tables.resize(32 * bd.k * bd.m);
      ec_init_tables(bd.k, bd.m, matrix.data() + bd.k * bd.k, bd.isal_encode_tables.data());
      blocks.push_back(std::move(bd));
    }
  }
};

// ISA-L's AVX-512 code returns with the upper vector state dirty, which makes every
// later legacy SSE instruction of this process pay a transition penalty. Clear
// it after each ISA-L call so the other kernels are measured as they run alone.
__attribute__((target("avx"))) void clear_upper_avx() { _mm256_zeroupper(); }
void clear_upper() {
  static const bool avx = __builtin_cpu_supports("avx");
  if (avx) clear_upper_avx();
}

Frame &frame() {
  static Frame f;
  return f;
}

void encode_tesk(benchmark::State &state, int kernel) {
  if (!tesk_fec_kernel_available(kernel)) {
    state.SkipWithError("kernel not available");
    return;
  }
  Frame &f = frame();
  for (auto _ : state)
    for (auto &b : f.blocks)
      tesk_fec_encode_with(kernel, b.k, b.m, kShard, b.ptrs.data(), b.ptrs.data() + b.k);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrame));
}

void encode_isal(benchmark::State &state) {
  Frame &f = frame();
  for (auto _ : state)
    for (auto &b : f.blocks)
      ec_encode_data(int(kShard), b.k, b.m, b.isal_encode_tables.data(), b.ptrs.data(), b.ptrs.data() + b.k);
  clear_upper();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrame));
}

void decode_tesk(benchmark::State &state, int kernel) {
  if (!tesk_fec_kernel_available(kernel)) {
    state.SkipWithError("kernel not available");
    return;
  }
  Frame &f = frame();
  for (auto &b : f.blocks) tesk_fec_encode(b.k, b.m, kShard, b.ptrs.data(), b.ptrs.data() + b.k);
  for (auto _ : state)
    for (auto &b : f.blocks)
      if (tesk_fec_decode_with(kernel, b.k, b.m, kShard, b.ptrs.data(), b.lost_present.data()) != 0)
        state.SkipWithError("decode failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrame));
}

// The usual ISA-L recovery: invert the surviving rows, keep the rows of the lost
// shards, expand them into tables, and run them over the surviving shards.
void decode_isal(benchmark::State &state) {
  Frame &f = frame();
  for (auto &b : f.blocks) tesk_fec_encode(b.k, b.m, kShard, b.ptrs.data(), b.ptrs.data() + b.k);
  std::vector<uint8_t> matrix, survivors, inverse, rows, tables;
  std::vector<uint8_t *> sources, targets;
  for (auto _ : state) {
    for (auto &b : f.blocks) {
      const int k = b.k, n = b.k + b.m;
      matrix.resize(n * k);
      gf_gen_cauchy1_matrix(matrix.data(), n, k);
      survivors.resize(k * k);
      inverse.resize(k * k);
      sources.clear();
      targets.clear();
      std::vector<int> lost;
      for (int i = 0, r = 0; i < n && r < k; ++i)
        if (b.lost_present[i]) {
          std::copy(&matrix[i * k], &matrix[i * k + k], &survivors[r * k]);
          sources.push_back(b.ptrs[i]);
          ++r;
        }
      for (int i = 0; i < k; ++i)
        if (!b.lost_present[i]) lost.push_back(i), targets.push_back(b.ptrs[i]);
      gf_invert_matrix(survivors.data(), inverse.data(), k);
      rows.resize(lost.size() * k);
      for (size_t e = 0; e < lost.size(); ++e)
        std::copy(&inverse[lost[e] * k], &inverse[lost[e] * k + k], &rows[e * k]);
      tables.resize(32 * k * lost.size());
      ec_init_tables(k, int(lost.size()), rows.data(), tables.data());
      ec_encode_data(int(kShard), k, int(lost.size()), tables.data(), sources.data(), targets.data());
    }
  }
  clear_upper();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrame));
}

BENCHMARK_CAPTURE(encode_tesk, table, TESK_FEC_KERNEL_TABLE)->Name("fec_encode/table");
BENCHMARK_CAPTURE(encode_tesk, ssse3, TESK_FEC_KERNEL_SSSE3)->Name("fec_encode/ssse3");
BENCHMARK(encode_isal)->Name("fec_encode/isa-l");
BENCHMARK_CAPTURE(decode_tesk, table, TESK_FEC_KERNEL_TABLE)->Name("fec_decode/table");
BENCHMARK_CAPTURE(decode_tesk, ssse3, TESK_FEC_KERNEL_SSSE3)->Name("fec_decode/ssse3");
BENCHMARK(decode_isal)->Name("fec_decode/isa-l");

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  zz_bench::RunRecorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();
  std::printf("fec decode ssse3 vs table: %.2f\n", rec.time_ratio("fec_decode/table", "fec_decode/ssse3"));
  std::printf("fec encode ssse3 vs table: %.2f\n", rec.time_ratio("fec_encode/table", "fec_encode/ssse3"));
  std::printf("fec encode ssse3 vs isa-l: %.2f\n", rec.time_ratio("fec_encode/isa-l", "fec_encode/ssse3"));
  return 0;
}
