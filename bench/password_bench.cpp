// One password derivation at the host's parameters for a new password, the
// work each password pairing costs the viewer (and setting a password the host).
#include <benchmark/benchmark.h>
#include <tesk.h>

namespace {

void BM_PasswordDerive(benchmark::State &state) {
  const uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t hash[32];
  for (auto _ : state) {
    if (tesk_password_derive(hash, "correct horse battery", salt, uint32_t(state.range(0)), uint32_t(state.range(1))) != 0)
      state.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(hash);
  }
}
BENCHMARK(BM_PasswordDerive)
    ->Args({TESK_PASSWORD_MEMORY_KIB, TESK_PASSWORD_PASSES})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
