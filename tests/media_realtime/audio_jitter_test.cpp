// A minute of packets with 10 ms of random network jitter through the player on the paced device:
// no underrun after the first second, and what the jitter buffer holds. Runs in real time (60 s),
// alone (RUN_SERIAL), since a busy machine adds jitter of its own.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstdio>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "media/audio/audio_log.h"
#include "media/audio/audio_player.h"
#include "support/opus_tone.h"
#include "support/paced_audio.h"
#include "support/temp_home.h"
#include "system/log/client_log.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kInstrumented = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kInstrumented = true;
#else
constexpr bool kInstrumented = false;
#endif
#else
constexpr bool kInstrumented = false;
#endif

// Milliseconds of the day of a client.log line ("HH:MM:SS.mmm ...").
uint64_t wall_ms_of(const std::string &line) {
  unsigned h = 0, m = 0, s = 0, ms = 0;
  sscanf(line.c_str(), "%u:%u:%u.%u", &h, &m, &s, &ms);
  return ((h * 60ull + m) * 60 + s) * 1000 + ms;
}

void sleep_until_us(uint64_t t_us) {
  timespec ts{time_t(t_us / 1000000), long(t_us % 1000000) * 1000};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

TEST(AudioPlayerJitter, AMinuteWithTenMsOfJitterHasNoUnderrunAndAMedianLevelOfAtMost25Ms) {
  if (kInstrumented) GTEST_SKIP() << "a real-time measurement needs an uninstrumented build";
  // A minute of wall time that a busy machine's own jitter can fail: run it on
  // purpose (ZZ_AUDIO_REALTIME=1) on a quiet machine, not in every test run.
  if (!getenv("ZZ_AUDIO_REALTIME")) GTEST_SKIP() << "set ZZ_AUDIO_REALTIME=1 to measure playout latency at real time";
  zz_test::TempHome home;
  client_log_reset_for_tests();
  alog_reset_for_tests();
  zz_test::PacedAudioDevice dev;
  dev.install();
  // ZZ_AUDIO_JITTER_SECONDS shortens the run for a quick look.
  const char *secs = getenv("ZZ_AUDIO_JITTER_SECONDS");
  const int kPackets = 100 * (secs && atoi(secs) > 1 ? atoi(secs) : 60);
  auto packets = zz_test::encode_tone_packets(kPackets);
  ASSERT_EQ(packets.size(), size_t(kPackets));

  // Sent every 10 ms, each delayed by 0..10 ms on the way; submitted in arrival order.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> jitter(0, 10000);
  struct Arrival {
    uint64_t at_us;
    uint32_t seq;
  };
  std::vector<Arrival> arrivals(kPackets);
  const uint64_t start = vclock_us() + 50000;
  for (int i = 0; i < kPackets; ++i) arrivals[size_t(i)] = {start + uint64_t(i) * 10000 + uint64_t(jitter(rng)), uint32_t(i)};
  std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival &a, const Arrival &b) { return a.at_us < b.at_us; });

  AudioPlayer player;
  ASSERT_TRUE(player.init());
  std::string line;
  std::atomic<bool> done{false};
  std::vector<double> levels;
  double sampler_late_ms = 0;
  std::thread sampler([&] {
    sched_param prio{};
    prio.sched_priority = 10;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &prio);
    uint64_t t = start + 1000000;  // from one second in, well after playing started
    while (!done.load()) {
      sleep_until_us(t);
      sampler_late_ms = std::max(sampler_late_ms, double(vclock_us() - t) / 1000);
      if (!done.load()) levels.push_back(player.buffered_ms());
      t += 5000 + uint64_t(t % 997);  // a little off the packet grid
    }
  });
  // The network thread runs at a raised priority in the viewer; so does this stand-in
  // where allowed, so that a busy machine does not add its own jitter.
  sched_param sp{};
  sp.sched_priority = 10;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
  std::vector<double> late_ms;
  for (const Arrival &a : arrivals) {
    sleep_until_us(a.at_us);
    late_ms.push_back(double(vclock_us() - a.at_us) / 1000);
    player.submit_opus(packets[a.seq].data(), packets[a.seq].size(), a.seq, int64_t(start + uint64_t(a.seq) * 10000));
  }
  sp.sched_priority = 0;
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp);
  std::sort(late_ms.begin(), late_ms.end());
  printf("submissions late by: median %.2f ms, p99 %.2f ms, max %.2f ms\n", late_ms[late_ms.size() / 2],
         late_ms[late_ms.size() * 99 / 100], late_ms.back());
  done.store(true);
  sampler.join();
  player.shutdown();

  std::sort(levels.begin(), levels.end());
  ASSERT_GT(levels.size(), 100u);
  const double median = levels[levels.size() / 2], p99 = levels[levels.size() * 99 / 100];
  printf("jitter buffer level under 10 ms jitter: median %.1f ms, p99 %.1f ms\n", median, p99);
  std::string log_text = zz_test::read_all(home.state_dir() + "/client.log");
  for (std::istringstream in(log_text); std::getline(in, line);)
    if (line.find("[audio] ") != std::string::npos) printf("%s\n", line.c_str());
  client_log_reset_for_tests();
  alog_reset_for_tests();
  const double stall_ms = std::max(late_ms.back(), sampler_late_ms);
  printf("sampler late by at most %.2f ms\n", sampler_late_ms);
  if (stall_ms > 10)
    GTEST_SKIP() << "the machine stalled this test's threads by up to " << stall_ms
                 << " ms: no real-time measurement";
  EXPECT_LE(median, 25.0);

  // The target starts at 20 ms and adapts to the jitter within the first second:
  // no underrun after that.
  uint64_t opened_ms = 0;
  for (std::istringstream in(log_text); std::getline(in, line);)
    if (line.find("[audio] device: ") != std::string::npos) {
      opened_ms = wall_ms_of(line);
      break;
    }
  for (std::istringstream in(log_text); std::getline(in, line);) {
    if (line.find("underrun #") == std::string::npos) continue;
    const uint64_t since_ms = (wall_ms_of(line) + 86400000 - opened_ms) % 86400000;
    EXPECT_LT(since_ms, 1000u) << line;
  }
}

}  // namespace
