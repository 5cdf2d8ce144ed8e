// What deciding whether to show a frame costs per frame (the look-ahead pop,
// the frame's age through the clock sync, the decision) beside what decoding
// a 1080p H.264 frame costs, which every frame pays shown or not.
#include <benchmark/benchmark.h>
#include <tesk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/support/spawn.h"
#include "media/playback/playback_plan.h"
#include "media/video/decoder.h"
#include "session/net/frame_shedding.h"
#include "session/stats/clock_sync.h"

namespace {

constexpr uint64_t kFrameMax = 0x2000000;
constexpr int kDecodeFrames = 120;

// The decision as the network client makes it after popping a frame.
void BM_ShedDecisionPerFrame(benchmark::State &state) {
  tesk_reassembler *r = tesk_reassembler_create(kFrameMax);
  ClockSync clock;
  clock.reset();
  const uint64_t base = 50000000;
  clock.add_sample(base, base + 300, base + 5000150);
  uint64_t now = base + 1000, waits = 0, i = 0;
  for (auto _ : state) {
    // Ages from 0 to 33 ms: about half the frames are older than an interval.
    const uint64_t capture = uint64_t(int64_t(now) + clock.offset) - (i++ * 7919) % 33000;
    tesk_frame next;
    const bool newer = tesk_reassembler_pop(r, &next, nullptr) == 1;
    waits += frame_present_waits(newer, clock.latency_since(capture, now), 60) ? 1 : 0;
    now += 16667;
    benchmark::DoNotOptimize(waits);
  }
  tesk_reassembler_destroy(r);
  state.counters["waited"] = benchmark::Counter(double(waits), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ShedDecisionPerFrame);

// One 1080p60 H.264 frame through the pipeline's software decoder, per iteration.
void BM_DecodeFrame1080pH264(benchmark::State &state) {
  char templ[] = "/tmp/zz-shedding-bench-XXXXXX";
  const char *dir = mkdtemp(templ);
  if (!dir) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string path = std::string(dir) + "/b.h264";
  PlaybackPlan plan;
  std::string error;
  const bool made = zz_bench::run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                           "testsrc2=size=1920x1080:rate=60", "-frames:v",
                                           std::to_string(kDecodeFrames), "-c:v", "libx264", "-preset", "veryfast",
                                           "-tune", "zerolatency", "-bf", "0", "-g", "120", "-pix_fmt", "yuv420p", path},
                                          nullptr) == 0 &&
                    plan_file_playback(path, 60, &plan, &error);
  unlink(path.c_str());
  rmdir(dir);
  VideoDecoder dec;
  if (!made || plan.units.empty() || !dec.open(plan.codec, false, "bench")) {
    state.SkipWithError("cannot make or open the 1080p H.264 file (ffmpeg tool)");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    if (i == plan.units.size()) {
      // Back to the key frame: the decoder starts the sequence again.
      state.PauseTiming();
      dec.close();
      dec.open(plan.codec, false, "bench");
      i = 0;
      state.ResumeTiming();
    }
    const AccessUnit &u = plan.units[i++];
    auto r = dec.decode(plan.bytes.data() + u.offset, u.size, u.key, [](AVFrame *) { return true; }, nullptr);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeFrame1080pH264)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
