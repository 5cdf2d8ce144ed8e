// The host's tone as the user hears it: in the paced device's file at its
// pitch and level, silent while muted from the floating button's menu, and
// how long after its capture each part of it plays (the added latency figure).
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "acceptance/acceptance_harness.h"
#include "support/fixtures/fixture_media.h"
#include "support/pcm_probe.h"

namespace zz_accept {
namespace {

constexpr int kRate = 48000;            // the paced device's rate
constexpr int kGapEvery = 25;           // the host silences every 25th 10 ms block: one mark in 250 ms
constexpr uint64_t kMarkSpacingUs = 250000;
constexpr float kQuiet = 0.02f;         // a tenth of the tone's peak, well below it
constexpr size_t kMarkMin = kRate / 250;  // 4 ms: longer than any quiet stretch of the tone itself
constexpr size_t kNone = size_t(-1);
// The player's device margin at normal priority (two 5 ms periods): a machine
// that stops this test's own threads for longer is no quiet one, and its
// dropouts are not the viewer's to answer for.
constexpr double kStallMs = 10;

// How late, at most, a thread of this test woke from 2 ms sleeps while it ran.
class StallProbe {
 public:
  StallProbe() : thread_([this] { run(); }) {}
  ~StallProbe() { stop(); }
  // Ends the probe; the worst lateness in ms.
  double stop() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
    return double(worst_ns_) / 1e6;
  }

 private:
  static int64_t ns(const timespec &t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }
  void run() {
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!done_.load()) {
      const int64_t due = ns(next) + 2000000;
      next = {time_t(due / 1000000000), long(due % 1000000000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
      }
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      worst_ns_ = std::max(worst_ns_, ns(now) - due);
    }
  }
  std::atomic<bool> done_{false};
  int64_t worst_ns_ = 0;  // the probe's thread until joined
  std::thread thread_;
};

// RMS of the host's sine: its peak over the square root of two, against full scale.
double host_level_db() { return 20 * std::log10(zz_fixture::kToneAmplitude / 32767.0 / std::sqrt(2.0)); }

size_t first_sound(const std::vector<float> &x) {
  for (size_t i = 0; i < x.size(); ++i)
    if (std::fabs(x[i]) > 0.05f) return i;
  return kNone;
}

size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(Acceptance, TheHostsToneIsPlayedAtItsPitchAndLevelAndMutingSilencesIt) {
  ZZ_ACCEPTANCE_BEGIN(150000);
  HostRun &host = start_host({"--pin-pairing", "60", "--tone-gap-every", std::to_string(kGapEvery)});
  start_viewer({host.endpoint(), "--pin", host.pin});
  const std::string window = main_window(".*@ ", scaled(60000));
  ASSERT_FALSE(window.empty()) << "no streaming window";

  StallProbe probe;
  std::vector<float> left;
  size_t first = kNone;
  auto played = [&](double seconds_after_first) {
    left = zz_test::channel_of(audio->read_samples(), 2, 0);
    first = first_sound(left);
    return first != kNone && left.size() >= first + size_t(seconds_after_first * kRate);
  };
  // Measured from 0.6 s after the first sound for 4 s; underruns count from
  // half a second in, once the playout has started.
  ASSERT_TRUE(wait_until([&] { return played(0.5); }, scaled(30000))) << "no tone reached the device";
  const size_t log_mark = client_log().size();
  ASSERT_TRUE(wait_until([&] { return played(4.6); }, scaled(30000))) << "the tone stopped";
  const double stall_ms = probe.stop();

  const size_t begin = first + size_t(0.6 * kRate), end = begin + size_t(4 * kRate);
  const std::vector<zz_test::Run> marks = zz_test::quiet_runs(left, begin, end, kQuiet, kMarkMin);
  EXPECT_NEAR(zz_test::level_db_outside(left, begin, end, marks), host_level_db(), 3);
  const std::vector<float> right = zz_test::channel_of(audio->read_samples(), 2, 1);
  EXPECT_NEAR(zz_test::level_db_outside(right, begin, end, marks), host_level_db(), 3) << "the right channel";

  // Each mark, from its capture on the host's clock (the same monotonic clock
  // here) to when the device played it.
  std::vector<uint64_t> captures;
  for (const std::string &l : host.lines("tone_gap"))
    captures.push_back(zz_test::field_u64(zz_test::line_fields(l), "capture_us"));
  std::vector<double> latency_ms;
  for (const zz_test::Run &m : marks) {
    const uint64_t played_us = audio->play_time_ns(m.start) / 1000;
    uint64_t captured = 0;
    for (uint64_t c : captures)
      if (c <= played_us) captured = c;
    if (captured && played_us - captured < kMarkSpacingUs) latency_ms.push_back(double(played_us - captured) / 1000);
  }

  size_t device_restarts = 0;
  for (const auto &s : audio->starts())
    if (s.frame > first) ++device_restarts;
  const size_t playout_underruns = count_of(client_log().substr(log_mark), "underrun #");
  const size_t underruns = playout_underruns + device_restarts;
  const double median = zz_test::percentile(latency_ms, 50), p99 = zz_test::percentile(latency_ms, 99);
  const bool judged = slowdown() == 1;
  char line[256];
  snprintf(line, sizeof line,
           "figure: audio added latency (host capture to device play, loopback): median %.1f ms, p99 %.1f ms "
           "(%zu marks), underruns after start %zu (playout %zu, device %zu), test threads stalled up to %.1f ms%s",
           median, p99, latency_ms.size(), underruns, playout_underruns, device_restarts, stall_ms,
           judged ? "" : " [sanitizer build: not judged]");
  report_figure("audio-latency", line);
  // The pitch of the last half second: the host's, unless the playout is
  // still resampling (by at most 1%) to refill after an underrun.
  const std::vector<float> half_second(left.begin() + long(end - kRate / 2), left.begin() + long(end));
  EXPECT_NEAR(zz_test::dominant_frequency(half_second, kRate, 400, 480), 440, underruns == 0 ? 2 : 5);
  if (underruns == 0) {
    // Without an underrun's silence to confuse them, four seconds hold 16
    // marks, each played once and matched to its capture.
    EXPECT_NEAR(double(marks.size()), 16, 1) << "marks lost or the tone chopped";
    EXPECT_EQ(latency_ms.size(), marks.size()) << "marks played with no capture before them";
    if (judged) {
      EXPECT_LT(median, 200.0);
    }
  }
  // Whether a loaded machine runs the playout dry is for a quiet one to say.
  if (judged && getenv("ZZ_AUDIO_REALTIME")) {
    if (stall_ms <= kStallMs)
      EXPECT_EQ(underruns, 0u) << "the playout ran dry";
    else
      printf("underruns not judged: the machine stalled this test's threads by up to %.1f ms\n", stall_ms);
  }

  // Muted from the floating button's menu (Audio, Mute on this PC): the device
  // gets silence and keeps getting it, as a running stream.
  // Its fourth line is Audio, whose first is the mute.
  ASSERT_TRUE(button_menu_choose(window, {3, 0})) << "no Audio menu";
  // The viewer mutes its player before it saves the choice: once client.ini
  // says so, silence at the device's end is the mute's, not an underrun's.
  const std::string ini = home->config_dir() + "/client.ini";
  ASSERT_TRUE(wait_until([&] { return std::string("\n").append(zz_test::read_all(ini)).find("\nmute=1") != std::string::npos; },
                         scaled(10000)))
      << "the mute was not saved; client.ini:\n" << zz_test::read_all(ini);
  auto tail_silent = [&] {
    left = zz_test::channel_of(audio->read_samples(), 2, 0);
    return left.size() > size_t(kRate / 5) && zz_test::all_zero(left, left.size() - kRate / 5, left.size());
  };
  ASSERT_TRUE(wait_until(tail_silent, scaled(10000)))
      << "still sound after muting";
  const size_t muted_from = left.size();
  ASSERT_TRUE(wait_until([&] { return played(0) && left.size() >= muted_from + kRate; }, scaled(10000)))
      << "the device stopped getting frames while muted";
  EXPECT_TRUE(zz_test::all_zero(left, muted_from, muted_from + kRate)) << "sound while muted";

  EXPECT_EQ(quit_viewer(window), 0);
}

}  // namespace
}  // namespace zz_accept
