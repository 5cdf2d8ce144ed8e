// Batches of sealed datagrams fed to a receive path, one batch per iteration.
#pragma once

#include <benchmark/benchmark.h>
#include <tesk.h>

#include <cstdint>
#include <vector>

namespace zz_bench {

// Fills batch with count sealed video datagrams of datagram bytes each, on
// the host's session (a datagram that failed to seal is left empty).
void seal_video_batch(tesk_host *host, uint32_t session, size_t count, size_t datagram,
                      std::vector<std::vector<uint8_t>> &batch);

// Each iteration seals a fresh batch with seal(batch) outside the timing, then
// hands every datagram to accept, which says whether it got through. Items are
// datagrams; the run fails with the message lost unless every one got through.
template <class Seal, class Accept>
void feed_batches(benchmark::State &state, size_t count, Seal seal, Accept accept, const char *lost) {
  std::vector<std::vector<uint8_t>> batch;
  size_t ok = 0;
  for (auto _ : state) {
    state.PauseTiming();
    seal(batch);
    state.ResumeTiming();
    for (const auto &d : batch) ok += accept(d);
  }
  if (ok != size_t(state.iterations()) * count) state.SkipWithError(lost);
  state.SetItemsProcessed(int64_t(state.iterations() * count));
}

}  // namespace zz_bench
