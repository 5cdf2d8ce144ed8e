// The viewer's figures at 1080p60 over loopback: glass-to-glass latency (host
// capture to the present of that frame, through the clock sync), CPU time per
// frame shown and the time from start to the first frame shown. Printed, kept
// for ./test.sh's closing lines, and judged only loosely, in optimised builds.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "acceptance/acceptance_harness.h"

namespace zz_accept {
namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kWarmUpMs = 2000;
constexpr int kMeasureMs = 6000;

uint64_t monotonic_us(std::chrono::steady_clock::time_point t) {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

TEST_F(Acceptance, FiguresAt1080p60OnLoopback) {
  ZZ_ACCEPTANCE_BEGIN(240000);
  HostRun &host = start_host({"--pin-pairing", "300", "--width", std::to_string(kWidth), "--height",
                              std::to_string(kHeight), "--keyint", "120"});
  // Paired once; the measured start is a user's everyday one, by key code.
  start_viewer({host.endpoint(), "--pin", host.pin, "--codec", "h264"});
  std::string window = main_window(".*1920x1080 @ ", scaled(60000));
  ASSERT_FALSE(window.empty()) << "no streaming window";
  ASSERT_EQ(quit_viewer(window), 0);

  const size_t log_before = client_log().size();
  start_viewer({host.fields["code"], "--codec", "h264"}, {"ZZ_TRACE_FRAMES=1"});
  const uint64_t started_us = monotonic_us(viewer_started);
  auto traces = [&] { return parse_frame_traces(client_log().substr(log_before)); };
  ASSERT_TRUE(wait_until([&] { return !traces().empty(); }, scaled(60000))) << "no frame shown";
  const uint64_t first_shown_us = traces().front().shown_us;
  window = main_window(".*1920x1080 @ ", scaled(20000));
  ASSERT_FALSE(window.empty());

  // A warm-up, then the measured interval.
  std::this_thread::sleep_for(std::chrono::milliseconds(kWarmUpMs));
  const uint64_t t0 = monotonic_us(std::chrono::steady_clock::now());
  const uint64_t cpu0 = process_cpu_us(viewer->pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(kMeasureMs));
  const uint64_t t1 = monotonic_us(std::chrono::steady_clock::now());
  const uint64_t cpu1 = process_cpu_us(viewer->pid());
  EXPECT_EQ(quit_viewer(window), 0);

  std::vector<double> latency_ms;
  size_t shown = 0;
  for (const FrameTrace &t : traces()) {
    if (t.shown_us < t0 || t.shown_us > t1) continue;
    ++shown;
    if (t.latency_us > 0) latency_ms.push_back(double(t.latency_us) / 1000.0);
  }
  ASSERT_GT(shown, 0u) << "no frame shown in the measured interval";
  const double seconds = double(t1 - t0) / 1e6;
  const double cpu_ms_per_frame = double(cpu1 - cpu0) / 1000.0 / double(shown);
  const double first_ms = double(first_shown_us - started_us) / 1000.0;
  const double median = percentile(latency_ms, 50), p99 = percentile(latency_ms, 99);
  const bool judged = slowdown() == 1;
  const char *note = judged ? "" : " [sanitizer build: not judged]";

  char line[256];
  snprintf(line, sizeof line,
           "figure: glass-to-glass latency 1080p60 H.264 on loopback: median %.1f ms, p99 %.1f ms (%zu frames)%s",
           median, p99, latency_ms.size(), note);
  report_figure("latency", line);
  snprintf(line, sizeof line, "figure: viewer CPU per frame shown 1080p60: %.2f ms (%zu frames in %.1f s, %.0f fps)%s",
           cpu_ms_per_frame, shown, seconds, double(shown) / seconds, note);
  report_figure("cpu-per-frame", line);
  snprintf(line, sizeof line, "figure: viewer start to first frame shown (paired host, 1080p): %.0f ms%s", first_ms,
           note);
  report_figure("first-frame", line);

  // Loose bounds: they catch a broken clock sync (off by seconds) or a stalled
  // pipeline, not a slow or busy machine (a loaded one shows medians near 1 s).
  EXPECT_GE(latency_ms.size() * 2, shown) << "most frames had no latency through the clock sync";
  if (judged) {
    EXPECT_GT(median, 0.0);
    EXPECT_LT(median, 5000.0);
    EXPECT_LT(first_ms, 60000.0);
    EXPECT_GE(double(shown) / seconds, 2.0);
  }
}

}  // namespace
}  // namespace zz_accept
