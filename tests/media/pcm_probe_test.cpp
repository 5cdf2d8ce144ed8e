// The measures end-to-end audio checks rely on: levels, quiet runs (the silent
// marks and mutes they look for), percentiles, and when the paced device plays
// each frame of its file.
#include "support/pcm_probe.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <thread>
#include <vector>

#include "support/paced_audio.h"

namespace {

std::vector<float> sine(size_t n, double amplitude, double hz = 440, int rate = 48000) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = float(amplitude * std::sin(2 * M_PI * hz * double(i) / rate));
  return x;
}

TEST(PcmProbe, LevelsOfKnownSignals) {
  struct Case {
    const char *what;
    std::vector<float> x;
    double db;
  } cases[] = {
      {"full-scale sine", sine(48000, 1.0), -3.01},
      {"sine at 8000 of 32767", sine(48000, 8000.0 / 32767), -15.26},
      {"constant 0.5", std::vector<float>(1000, 0.5f), -6.02},
      {"silence", std::vector<float>(1000, 0.0f), -200},
      {"nothing", {}, -200},
  };
  for (const auto &c : cases) EXPECT_NEAR(zz_test::level_db(c.x, 0, c.x.size()), c.db, 0.01) << c.what;
  // A range past the end is cut to the samples there are.
  const std::vector<float> half = sine(4800, 0.5);
  EXPECT_NEAR(zz_test::level_db(half, 0, 1 << 20), zz_test::level_db(half, 0, half.size()), 1e-9);
}

TEST(PcmProbe, QuietRunsFindSilentMarksAndTheLevelAroundThemIsTheTones) {
  // A tone with 10 ms of silence every 100 ms, the first at 25 ms.
  std::vector<float> x = sine(48000, 0.25);
  std::vector<size_t> marks;
  for (size_t at = 1200; at + 480 <= x.size(); at += 4800) {
    std::fill(x.begin() + long(at), x.begin() + long(at + 480), 0.0f);
    marks.push_back(at);
  }
  const auto runs = zz_test::quiet_runs(x, 0, x.size(), 0.02f, 192);
  ASSERT_EQ(runs.size(), marks.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    // The sine's own samples next to a mark are small too: the run may start
    // and end a sample or two early or late, never more.
    EXPECT_NEAR(double(runs[i].start), double(marks[i]), 2) << i;
    EXPECT_NEAR(double(runs[i].length), 480, 4) << i;
  }
  // The zero crossings of the tone itself are far shorter than a mark.
  EXPECT_TRUE(zz_test::quiet_runs(sine(48000, 0.25), 0, 48000, 0.02f, 192).empty());
  EXPECT_NEAR(zz_test::level_db_outside(x, 0, x.size(), runs), zz_test::level_db(sine(48000, 0.25), 0, 48000), 0.05);
  EXPECT_LT(zz_test::level_db(x, 0, x.size()), zz_test::level_db_outside(x, 0, x.size(), runs) - 0.3);

  // A run at either end of the range counts, cut to the range.
  std::vector<float> edges(1000, 0.0f);
  std::fill(edges.begin() + 300, edges.begin() + 700, 1.0f);
  const auto at_edges = zz_test::quiet_runs(edges, 100, 1000, 0.0f, 200);
  ASSERT_EQ(at_edges.size(), 2u);
  EXPECT_EQ(at_edges[0].start, 100u);
  EXPECT_EQ(at_edges[0].length, 200u);
  EXPECT_EQ(at_edges[1].start, 700u);
  EXPECT_EQ(at_edges[1].length, 300u);
  EXPECT_TRUE(zz_test::all_zero(edges, 0, 300));
  EXPECT_FALSE(zz_test::all_zero(edges, 0, 301));
}

TEST(PcmProbe, PercentilesByNearestRank) {
  struct Case {
    std::vector<double> values;
    double pct, expected;
  } cases[] = {
      {{}, 50, 0},
      {{7}, 99, 7},
      {{3, 1, 2}, 50, 2},
      {{1, 2, 3, 4}, 50, 2},
      {{1, 2, 3, 4}, 99, 4},
      {{5, 1, 4, 2, 3, 10, 9, 8, 7, 6}, 90, 9},
      {{5, 1, 4, 2, 3, 10, 9, 8, 7, 6}, 0, 1},
  };
  for (const auto &c : cases) EXPECT_EQ(zz_test::percentile(c.values, c.pct), c.expected) << c.pct;
}

uint64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// The device's record of its starts maps every frame of its file to when it
// played, across an underrun and a reopen.
TEST(PacedDevice, ReportsWhenEachFrameOfItsFilePlays) {
  zz_test::PacedAudioDevice dev;
  dev.install();
  const std::vector<float> buffer(2 * 1920, 0.25f);
  uint64_t reopened_before = 0;
  for (int open = 0; open < 2; ++open) {
    snd_pcm_t *pcm = nullptr;
    ASSERT_EQ(snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0), 0);
    // 40 ms of buffer; the stream starts once it is full.
    ASSERT_EQ(snd_pcm_set_params(pcm, SND_PCM_FORMAT_FLOAT_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 48000, 0, 40000), 0);
    snd_pcm_uframes_t buffer_frames = 0, period_frames = 0;
    ASSERT_EQ(snd_pcm_get_params(pcm, &buffer_frames, &period_frames), 0);
    ASSERT_LE(buffer_frames, 1920u);
    const uint64_t before = mono_ns();
    ASSERT_EQ(snd_pcm_writei(pcm, buffer.data(), buffer_frames), snd_pcm_sframes_t(buffer_frames));
    const uint64_t after = mono_ns();
    if (open == 0) {
      // Underrun: nothing more for far longer than the buffer lasts.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      snd_pcm_sframes_t w = snd_pcm_writei(pcm, buffer.data(), buffer_frames);
      if (w == -EPIPE) {
        ASSERT_EQ(snd_pcm_recover(pcm, int(w), 1), 0);
        w = snd_pcm_writei(pcm, buffer.data(), buffer_frames);
      }
      ASSERT_EQ(w, snd_pcm_sframes_t(buffer_frames));
      reopened_before = mono_ns();
    }
    snd_pcm_close(pcm);

    const auto starts = dev.starts();
    ASSERT_EQ(starts.size(), size_t(open == 0 ? 2 : 3));
    if (open == 0) {
      EXPECT_EQ(starts[0].frame, 0u);
      EXPECT_GE(starts[0].ns, before);
      EXPECT_LE(starts[0].ns, after);
      EXPECT_EQ(starts[1].frame, buffer_frames) << "after the underrun, frames count on from the file's length";
      EXPECT_GT(starts[1].ns, starts[0].ns + 100000000u);
      EXPECT_EQ(dev.play_time_ns(buffer_frames - 1), starts[0].ns + (buffer_frames - 1) * 1000000000ull / 48000);
      EXPECT_EQ(dev.play_time_ns(buffer_frames + 480), starts[1].ns + 10000000u);
    } else {
      EXPECT_EQ(starts[2].frame, 2 * buffer_frames) << "a reopened device counts on from what the file holds";
      EXPECT_GE(starts[2].ns, reopened_before);
      EXPECT_EQ(dev.frames_written(), 3 * buffer_frames);
    }
  }
  EXPECT_EQ(dev.play_time_ns(0), dev.starts()[0].ns);
}

}  // namespace
