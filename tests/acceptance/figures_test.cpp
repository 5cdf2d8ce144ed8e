// The viewer's figures at 1080p60 over loopback: glass-to-glass latency (host
// capture to the present of that frame, through the clock sync), CPU time per
// frame shown, the time from start to the first frame shown, and the latency
// with the viewer held to one core (the picture must stay live: older frames
// are decoded but not shown). Printed, kept for ./test.sh's closing lines,
// and judged only loosely, in optimised builds.
#include <sched.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acceptance/acceptance_harness.h"

namespace zz_accept {
namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kWarmUpMs = 2000;
constexpr int kMeasureMs = 6000;
// The least share of its core the one-core viewer must have had for its
// latency to be judged (see TheViewerOnOneCoreStaysLiveAt1080p60).
constexpr double kCoreShareJudged = 0.8;

uint64_t monotonic_us(std::chrono::steady_clock::time_point t) {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}
uint64_t now_us() { return monotonic_us(std::chrono::steady_clock::now()); }

// The frames shown between t0 and t1 (monotonic µs) and their latencies.
struct Shown {
  size_t frames = 0;
  std::vector<double> latency_ms;
  double fps = 0, median = 0, p99 = 0;
};
Shown shown_between(const std::vector<FrameTrace> &traces, uint64_t t0, uint64_t t1) {
  Shown s;
  for (const FrameTrace &t : traces) {
    if (t.shown_us < t0 || t.shown_us > t1) continue;
    ++s.frames;
    if (t.latency_us > 0) s.latency_ms.push_back(double(t.latency_us) / 1000.0);
  }
  s.fps = double(s.frames) * 1e6 / double(t1 - t0);
  s.median = percentile(s.latency_ms, 50);
  s.p99 = percentile(s.latency_ms, 99);
  return s;
}

// The UDP sockets of this network namespace but the host's: the largest
// receive queue seen and the kernel's drops, from /proc/net/udp.
struct UdpQueues {
  uint16_t host_port = 0;
  uint64_t max_queue = 0;
  uint64_t drops = 0;

  void sample() {
    uint64_t drops_now = 0;
    for (const char *path : {"/proc/net/udp", "/proc/net/udp6"}) {
      std::ifstream in(path);
      std::string line;
      std::getline(in, line);  // the heading
      while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues;
        f >> slot >> local >> remote >> state >> queues;
        const size_t colon = local.rfind(':'), qcolon = queues.find(':');
        if (colon == std::string::npos || qcolon == std::string::npos) continue;
        if (std::stoul(local.substr(colon + 1), nullptr, 16) == host_port) continue;
        max_queue = std::max<uint64_t>(max_queue, std::stoull(queues.substr(qcolon + 1), nullptr, 16));
        std::string field, last;
        while (f >> field) last = field;
        drops_now += last.empty() ? 0 : std::stoull(last);
      }
    }
    drops = drops_now;
  }
};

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

  const Shown s = shown_between(traces(), t0, t1);
  const std::vector<double> &latency_ms = s.latency_ms;
  const size_t shown = s.frames;
  ASSERT_GT(shown, 0u) << "no frame shown in the measured interval";
  const double seconds = double(t1 - t0) / 1e6;
  const double cpu_ms_per_frame = double(cpu1 - cpu0) / 1000.0 / double(shown);
  const double first_ms = double(first_shown_us - started_us) / 1000.0;
  const double median = s.median, p99 = s.p99;
  const bool judged = slowdown() == 1;
  const char *note = judged ? "" : " [sanitizer build: not judged]";

  char line[256];
  snprintf(line, sizeof line,
           "figure: glass-to-glass latency 1080p60 H.264 on loopback: median %.1f ms, p99 %.1f ms (%zu frames)%s",
           median, p99, latency_ms.size(), note);
  report_figure("latency", line);
  snprintf(line, sizeof line, "figure: latency unconstrained 1080p60: median %.1f ms, p99 %.1f ms, %.0f fps shown%s",
           median, p99, s.fps, note);
  report_figure("latency-unconstrained", line);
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

// The viewer on one core cannot present 60 pictures a second in software: it
// decodes every frame and shows the newest, so the latency and the receive
// queue stay bounded instead of growing until the kernel drops datagrams.
TEST_F(Acceptance, TheViewerOnOneCoreStaysLiveAt1080p60) {
  ZZ_ACCEPTANCE_BEGIN(240000);
  HostRun &host = start_host({"--pin-pairing", "300", "--width", std::to_string(kWidth), "--height",
                              std::to_string(kHeight), "--keyint", "120"});
  // The viewer inherits this thread's affinity: the first core it may use.
  cpu_set_t all, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int core = 0;
  while (core < CPU_SETSIZE && !CPU_ISSET(core, &all)) ++core;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const size_t log_before = client_log().size();
  start_viewer({host.endpoint(), "--pin", host.pin, "--codec", "h264"}, {"ZZ_TRACE_FRAMES=1"});
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  auto traces = [&] { return parse_frame_traces(client_log().substr(log_before)); };
  const std::string window = main_window(".*1920x1080 @ ", scaled(60000));
  ASSERT_FALSE(window.empty()) << "no streaming window";
  ASSERT_TRUE(wait_until([&] { return !traces().empty(); }, scaled(60000))) << "no frame shown";

  UdpQueues queues;
  queues.host_port = uint16_t(std::stoul(host.fields.at("port")));
  const uint64_t warm_end = now_us() + kWarmUpMs * 1000;
  wait_until([&] { return now_us() >= warm_end; }, kWarmUpMs * 2);
  queues.sample();
  const uint64_t drops0 = queues.drops;
  queues.max_queue = 0;
  const uint64_t t0 = now_us();
  const uint64_t cpu0 = process_cpu_us(viewer->pid());
  wait_until(
      [&] {
        queues.sample();
        return now_us() >= t0 + kMeasureMs * 1000;
      },
      kMeasureMs * 2);
  const uint64_t t1 = now_us();
  const uint64_t cpu1 = process_cpu_us(viewer->pid());
  EXPECT_EQ(quit_viewer(window), 0);

  const std::vector<FrameTrace> all_traces = traces();
  const Shown s = shown_between(all_traces, t0, t1);
  const Shown last = shown_between(all_traces, t1 - 1000000, t1);
  // The share of its core the viewer had. A viewer with a backlog has work
  // all the time, so it takes its whole core unless the machine withholds
  // it: below kCoreShareJudged the core was shared with other work, and
  // whether one core's worth of decoding keeps up cannot be told.
  const double core_share = double(cpu1 - cpu0) / double(t1 - t0);
  const bool had_core = core_share >= kCoreShareJudged || getenv("ZZ_REALTIME");
  const bool judged = slowdown() == 1 && had_core;
  char line[320];
  snprintf(line, sizeof line,
           "figure: latency with the viewer on one core 1080p60: median %.1f ms, p99 %.1f ms, %.0f fps shown, "
           "receive queue max %" PRIu64 " KB, kernel drops %" PRIu64 ", %.0f%% of its core%s",
           s.median, s.p99, s.fps, queues.max_queue / 1024, queues.drops - drops0, core_share * 100,
           slowdown() != 1 ? " [sanitizer build: not judged]"
                           : (had_core ? "" : " [the core was shared with other work: not judged]"));
  report_figure("latency-one-core", line);

  // Loose: a stalled picture or a latency that grows with the backlog fails,
  // a slow machine does not.
  ASSERT_GT(s.frames, 0u) << "no frame shown in the measured interval";
  EXPECT_GE(s.latency_ms.size() * 2, s.frames) << "most frames had no latency through the clock sync";
  if (judged) {
    EXPECT_GE(s.fps, 2.0);
    EXPECT_LT(s.median, 3000.0);
    EXPECT_LT(last.median, 3000.0) << "the latency grows: a backlog the viewer never works off";
  }
}

}  // namespace
}  // namespace zz_accept
