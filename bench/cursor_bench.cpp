// Cursor resampling: cursor_scale_bgra beside QImage's smooth scaling, a 256 x 256
// shape with alpha made 384 x 384 (a large host cursor on a 150% picture). The
// last line compares them (time of ours / time of QImage).
#include <benchmark/benchmark.h>

#include <QImage>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bench/support/run_recorder.h"
#include "media/cursor/cursor_image.h"

namespace {

constexpr int kSrc = 256;
constexpr int kDst = 384;

const std::vector<uint8_t> &shape() {
  static const std::vector<uint8_t> px = [] {
    std::mt19937 rng(1);
    std::vector<uint8_t> out(size_t(kSrc) * kSrc * 4);
    for (auto &b : out) b = uint8_t(rng());
    return out;
  }();
  return px;
}

void scale_ours(benchmark::State &state) {
  const auto &src = shape();
  for (auto _ : state) {
    auto out = cursor_scale_bgra(src.data(), kSrc, kSrc, kDst, kDst);
    benchmark::DoNotOptimize(out.data());
  }
}

void scale_qimage(benchmark::State &state) {
  QImage src(kSrc, kSrc, QImage::Format_ARGB32);
  for (int y = 0; y < kSrc; ++y) std::memcpy(src.scanLine(y), shape().data() + size_t(y) * kSrc * 4, kSrc * 4);
  for (auto _ : state) {
    QImage out = src.scaled(kDst, kDst, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    benchmark::DoNotOptimize(out.constBits());
  }
}

BENCHMARK(scale_ours)->Name("cursor_scale/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(scale_qimage)->Name("cursor_scale/qimage")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  zz_bench::RunRecorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();
  std::printf("cursor scale vs QImage: %.2f\n", rec.time_ratio("cursor_scale/ours", "cursor_scale/qimage"));
  return 0;
}
