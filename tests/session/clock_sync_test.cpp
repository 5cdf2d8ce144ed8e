// ClockSync: offsets from the best recent sample, RTT saturation, smoothing,
// and host times turned into local times without wrapping.
#include <gtest/gtest.h>

#include "session/stats/clock_sync.h"

namespace {

TEST(ClockSync, APongReceivedBeforeItWasSentLeavesTheClockUntouched) {
  ClockSync c;
  EXPECT_FALSE(c.add_sample(2000, 1999, 50000));
  EXPECT_FALSE(c.synced);
  EXPECT_EQ(c.count, 0u);
  EXPECT_EQ(c.smoothed_rtt, 0.0);
}

TEST(ClockSync, OffsetIsHostMinusSentMinusHalfTheRoundTrip) {
  ClockSync c;
  ASSERT_TRUE(c.add_sample(1000000, 1000300, 5000000));
  EXPECT_TRUE(c.synced);
  EXPECT_EQ(c.offset, 5000000 - 1000000 - 150);
  EXPECT_EQ(c.last_rtt, 300u);
  EXPECT_EQ(c.best_rtt, 300u);
  EXPECT_EQ(c.smoothed_rtt, 300.0);
  // A host clock behind ours gives a negative offset.
  ClockSync d;
  ASSERT_TRUE(d.add_sample(9000000, 9000001, 100));
  EXPECT_EQ(d.offset, 100 - 9000000 - 0);
}

TEST(ClockSync, SmoothedRttStartsAtTheFirstSampleAndMovesAnEighth) {
  ClockSync c;
  c.add_sample(0, 800, 0);
  c.add_sample(1000, 1800, 0);
  EXPECT_EQ(c.smoothed_rtt, 800.0);
  c.add_sample(2000, 3600, 0);  // 1600
  EXPECT_DOUBLE_EQ(c.smoothed_rtt, 800.0 + 800.0 * 0.125);
}

TEST(ClockSync, RttSaturatesWhileTheOffsetUsesTheFullDifference) {
  ClockSync c;
  const uint64_t sent = 1000, rtt = 0x1'0000'0000ull + 10;  // above 2^32 - 1
  ASSERT_TRUE(c.add_sample(sent, sent + rtt, 20000000000ull));
  EXPECT_EQ(c.last_rtt, 0xFFFFFFFFu);
  EXPECT_EQ(c.best_rtt, 0xFFFFFFFFu);
  EXPECT_EQ(c.offset, int64_t(20000000000ull - sent - rtt / 2));
}

TEST(ClockSync, OnlySamplesOfTheLastFiveSecondsGiveTheOffset) {
  ClockSync c;
  // A very good sample at t = 1 s.
  c.add_sample(1000000, 1000010, 9000000);
  const int64_t good = c.offset;
  // A worse one at exactly 5 s later still lets the old one win.
  c.add_sample(6000000 - 500, 6000010, 9000000 + 5000000 + 77);
  EXPECT_EQ(c.offset, good);
  EXPECT_EQ(c.best_rtt, 10u);
  // One microsecond more and the old sample is out of the window.
  c.add_sample(6000011 - 600, 6000011, 9000000 + 5000000 + 99);
  EXPECT_EQ(c.best_rtt, 510u);
  EXPECT_NE(c.offset, good);
}

TEST(ClockSync, EqualRttsPreferTheLowerRingIndex) {
  ClockSync c;
  c.add_sample(0, 100, 1000);    // offset 950
  c.add_sample(200, 300, 5000);  // same RTT, offset 4750
  EXPECT_EQ(c.offset, 950);
}

TEST(ClockSync, TheRingKeeps128SamplesAndWraps) {
  ClockSync c;
  for (uint64_t i = 0; i < 130; ++i) c.add_sample(i * 1000, i * 1000 + 500, 0);
  EXPECT_EQ(c.count, 128u);
  EXPECT_EQ(c.next, 2u);
  EXPECT_EQ(c.samples[1].received, 129u * 1000 + 500);
}

TEST(ClockSync, HostTimesBelowTheOffsetGiveUnknownInsteadOfAWrappedTime) {
  ClockSync c;
  EXPECT_EQ(c.host_to_local(123), 0u);  // not synced
  c.add_sample(1000000, 1000000, 51000000);  // offset 50 s
  EXPECT_EQ(c.host_to_local(51000000), 1000000u);
  EXPECT_EQ(c.host_to_local(50000000), 0u);  // local time 0: unknown
  EXPECT_EQ(c.host_to_local(1000), 0u);      // below the offset
  EXPECT_EQ(c.latency_since(51000000, 1004000), 4000u);
  EXPECT_EQ(c.latency_since(51000000, 999000), 0u);  // capture "after" now
  EXPECT_EQ(c.latency_since(1000, 1004000), 0u);
  // A host clock behind ours (negative offset).
  ClockSync d;
  d.add_sample(9000000, 9000000, 1000);
  EXPECT_EQ(d.host_to_local(2000), 9001000u);
}

TEST(ClockSync, HostileHostTimesAndOffsetsGiveUnknownInsteadOfOverflowing) {
  struct Case {
    uint64_t sent, received, host;  // the sample that sets the offset
    uint64_t host_time;             // then turned into local time
  } cases[] = {
      // A reply time far below the echoed send time: a hugely negative offset.
      {4000000000000000000ull, 4000000000000000000ull, 0, 0x7fffffffffffffffull},
      {9000000, 9000010, 0, 0x7fffffffffffffffull},
      // A reply time far above: a hugely positive offset.
      {0, 10, 0x7fffffffffffffffull, 0},
      {0, 10, 0x8000000000000000ull, 1000},
      // Host times past the signed range.
      {0, 10, 5000000, 0x8000000000000000ull},
      {0, 10, 5000000, ~uint64_t(0)},
  };
  for (const Case &k : cases) {
    ClockSync c;
    ASSERT_TRUE(c.add_sample(k.sent, k.received, k.host));
    EXPECT_EQ(c.host_to_local(k.host_time), 0u) << k.host << " then " << k.host_time;
    EXPECT_EQ(c.latency_since(k.host_time, k.received), 0u);
  }
}

TEST(ClockSync, APongCountsOnlyWhenItAnswersAnAwaitedPingAndOnlyOnce) {
  ClockSync c;
  c.ping_sent(7, 1000000);
  c.ping_sent(8, 1100000);
  struct Case {
    uint32_t sequence;
    uint64_t echoed;
    const char *why;
  } ignored[] = {{9, 1100000, "no PING with that number"},
                 {8, 1000000, "the echoed send time is another PING's"},
                 {7, 999999, "the echoed send time was changed"}};
  for (const Case &k : ignored) EXPECT_FALSE(c.pong_received(k.sequence, k.echoed, 1200000, 5000000)) << k.why;
  EXPECT_FALSE(c.synced);

  ASSERT_TRUE(c.pong_received(8, 1100000, 1100200, 6000000));
  EXPECT_EQ(c.offset, 6000000 - 1100000 - 100);
  EXPECT_FALSE(c.pong_received(8, 1100000, 1100300, 9000000)) << "a repeated PONG";
  EXPECT_EQ(c.offset, 6000000 - 1100000 - 100);
  EXPECT_TRUE(c.pong_received(7, 1000000, 1200000, 6000000)) << "PONGs may arrive out of order";
}

TEST(ClockSync, APingUnansweredWhileManyNewerOnesLeftIsForgotten) {
  ClockSync c;
  c.ping_sent(1, 1000);
  for (uint32_t i = 0; i < ClockSync::kOutstandingPings - 1; ++i) c.ping_sent(100 + i, 2000 + i);
  c.ping_sent(500, 9000);  // the oldest PING goes
  EXPECT_FALSE(c.pong_received(1, 1000, 10000, 20000));
  EXPECT_TRUE(c.pong_received(100, 2000, 10000, 20000));
  EXPECT_TRUE(c.pong_received(500, 9000, 10000, 20000));
  c.reset();
  EXPECT_FALSE(c.pong_received(101, 2001, 10000, 20000)) << "a new session awaits nothing";
}

TEST(ClockSync, ResetForgetsEverything) {
  ClockSync c;
  c.add_sample(0, 10, 100);
  c.reset();
  EXPECT_FALSE(c.synced);
  EXPECT_EQ(c.count, 0u);
  EXPECT_EQ(c.smoothed_rtt, 0.0);
  EXPECT_EQ(c.host_to_local(100), 0u);
}

}  // namespace
