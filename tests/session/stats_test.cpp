// The statistics window, the view derived from it and the overlay text.
#include <gtest/gtest.h>

#include "session/stats/stats.h"
#include "system/text.h"

namespace {

// The sum reports 0.25 s right after a reset, so 15 frames give 15 / 0.25 = 60 fps, and 250000
// bytes are 2,000,000 bits, which over 0.25 s is 8,000,000 bits/s, or 8 Mbps.
TEST(Stats, RightAfterAStreamStartsRatesAreOverAQuarterSecond) {
  StatsWindow w;
  w.reset();
  w.current().frames = 15;
  w.current().bytes = 250000;
  double seconds = 0;
  const StatsBucket sum = w.sum(&seconds);
  EXPECT_EQ(seconds, 0.25);
  const StatsView v = stats_view_from(sum, seconds);
  EXPECT_DOUBLE_EQ(v.fps, 60.0);
  EXPECT_DOUBLE_EQ(v.mbps, 8.0);
}

// Six buckets are filled with frames 1 to 6, rotating before each one but the first; only the last
// four count, so frames are 3+4+5+6 = 18, lost is 4 and the time is 1.0 s.
TEST(Stats, TheWindowSumsTheLastFourBucketsOnly) {
  StatsWindow w;
  w.reset();
  for (int i = 1; i <= 6; ++i) {
    if (i > 1) w.rotate();
    w.current().frames = uint32_t(i);
    w.current().lost = 1;
  }
  double seconds = 0;
  const StatsBucket sum = w.sum(&seconds);
  EXPECT_EQ(seconds, 1.0);
  EXPECT_EQ(sum.frames, 3u + 4 + 5 + 6);
  EXPECT_EQ(sum.lost, 4u);
  // A null seconds pointer is accepted and leaves the totals unchanged.
  EXPECT_EQ(w.sum(nullptr).frames, sum.frames);
}

TEST(Stats, ViewMeansAndMissingSamples) {
  StatsBucket b;
  b.latency_sum = 30000;
  b.latency_count = 2;
  b.encode_sum = 9000;
  b.encode_count = 3;
  b.lost = 2;
  b.skipped = 5;
  b.fec_recovered = 11;
  // Sums are divided by their counts and then by 1000: 30000 / 2 = 15000 gives 15 ms and 9000 / 3
  // = 3000 gives 3 ms; loss adds lost and skipped, 2 + 5 = 7.
  StatsView v = stats_view_from(b, 1.0);
  EXPECT_DOUBLE_EQ(v.latency_ms, 15.0);
  EXPECT_DOUBLE_EQ(v.encode_ms, 3.0);
  EXPECT_EQ(v.loss, 7u);
  EXPECT_EQ(v.fec, 11u);
  v = stats_view_from(StatsBucket{}, 0);  // no samples, no time
  // With no latency samples the mean is negative, the mark that format_stats prints as "Latency
  // -"; encode falls back to 0 instead.
  EXPECT_LT(v.latency_ms, 0);
  EXPECT_EQ(v.encode_ms, 0);
  StatsBucket f;
  f.frames = 1;
  EXPECT_DOUBLE_EQ(stats_view_from(f, -3).fps, 8.0);  // taken as 0.125 s
}

TEST(Stats, FormatGoldenTexts) {
  StatsView v;
  v.decode_ms = 1.234;
  v.encode_ms = 4.5;
  v.network_ms = 0.75;
  v.latency_ms = 12.34;
  v.mbps = 23.45;
  v.fps = 59.6;
  v.presents_skipped = 5;
  v.loss = 3;
  v.fec = 17;
  v.codec = u"H.264";
  v.width = 1920;
  v.height = 1080;
  v.target_fps = 60;
  v.relative_mouse = true;
  v.path = u"Relay via 203.0.113.5 \u00b7 12 ms";
  // Decode, encode and network take two decimals, latency and Mbps take one, and fps is rounded to
  // a whole number (59.6 becomes 60).
  EXPECT_EQ(to_utf8(format_stats(v)),
            "Decode 1.23 ms \u00b7 Encode 4.50 ms \u00b7 Network 0.75 ms \u00b7 Latency 12.3 ms\n"
            "23.4 Mbps \u00b7 60 fps \u00b7 Skipped 5 \u00b7 Loss 3 \u00b7 FEC 17 \u00b7 H.264 1920x1080 @ 60 \u00b7 relative mouse\n"
            "Path: Relay via 203.0.113.5 \u00b7 12 ms");

  StatsView bare;  // no latency, no target rate, no path
  bare.width = 1280;
  bare.height = 720;
  // A default view prints HEVC. With no target rate there is no "@" part, and with no path there
  // is no third line.
  EXPECT_EQ(to_utf8(format_stats(bare)),
            "Decode 0.00 ms \u00b7 Encode 0.00 ms \u00b7 Network 0.00 ms \u00b7 Latency -\n"
            "0.0 Mbps \u00b7 0 fps \u00b7 Skipped 0 \u00b7 Loss 0 \u00b7 FEC 0 \u00b7 HEVC 1280x720");

  StatsView zero_latency = bare;
  zero_latency.latency_ms = 0;
  // Zero is a real latency and is printed; only a negative value becomes "-".
  EXPECT_NE(to_utf8(format_stats(zero_latency)).find("Latency 0.0 ms\n"), std::string::npos);
}

}  // namespace
