// Jitter buffer on a fake clock with a decoder that stamps every frame with its packet's sequence number.
#include "media/audio/playout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using audio_playout::kPacketFrames;
using audio_playout::Playout;

// Left channel: the packet's stamp (seq mod 100000, plus one); right channel: 1.
// A gain applied to a frame (fades) shows in the right channel, so left / right
// gives the stamp back. Concealed frames carry the stamp -1.
float stamp_of(uint32_t seq) { return float(seq % 100000) + 1; }
constexpr float kConcealStamp = -1;

class StampDecoder : public audio_playout::FrameDecoder {
 public:
  bool can_conceal = false;
  int decoded = 0;
  bool decode(const uint8_t *data, int len, float *out) override {
    if (len < 4) return false;
    uint32_t seq;
    memcpy(&seq, data, 4);
    for (int i = 0; i < kPacketFrames; ++i) out[2 * i] = stamp_of(seq), out[2 * i + 1] = 1;
    ++decoded;
    return true;
  }
  bool conceal(float *out) override {
    if (!can_conceal) return false;
    for (int i = 0; i < kPacketFrames; ++i) out[2 * i] = kConcealStamp, out[2 * i + 1] = 1;
    return true;
  }
};

struct Frame {
  float l, r;
  bool silent() const { return l == 0 && r == 0; }
  float stamp() const { return r != 0 ? l / r : 0; }
};

class PlayoutTest : public ::testing::Test {
 protected:
  PlayoutTest() {
    playout_.set_log([](void *self, const char *text) { static_cast<PlayoutTest *>(self)->log_.push_back(text); },
                     this);
  }

  void submit(uint32_t seq, size_t len = 40) {
    std::vector<uint8_t> payload(len, 0x55);
    memcpy(payload.data(), &seq, std::min<size_t>(4, len));
    playout_.submit(payload.data(), len, seq, now_, int64_t(now_) - 5000);
  }
  void submit_range(uint32_t first, uint32_t last) {
    for (uint32_t s = first; s != last + 1; ++s) submit(s);
  }

  // Renders `frames` frames at `rate` and advances the clock by their duration.
  std::vector<Frame> render(int frames, int rate = 48000) {
    std::vector<float> out(2 * size_t(frames));
    playout_.render(out.data(), frames, rate, now_, 0);
    now_ += uint64_t(frames) * 1000000 / uint64_t(rate);
    std::vector<Frame> f(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) f[size_t(i)] = {out[2 * size_t(i)], out[2 * size_t(i) + 1]};
    return f;
  }
  std::vector<Frame> render_packets(int packets) { return render(packets * kPacketFrames); }

  // Distinct stamps in playing order (silence shows as 0, fades keep their stamp).
  static std::vector<float> stamps(const std::vector<Frame> &frames) {
    std::vector<float> out;
    for (const Frame &f : frames) {
      float s = f.silent() ? 0 : std::round(f.stamp());
      if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
  }

  bool logged(const std::string &part) const {
    for (const auto &l : log_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  uint64_t now_ = 1000000;
  StampDecoder decoder_;
  Playout playout_{&decoder_};
  std::vector<std::string> log_;
};

TEST_F(PlayoutTest, PlayingStartsAtTheFirstPacketBoundaryOnceTwoPacketsAreQueued) {
  submit(1);
  auto first = render_packets(1);  // one packet queued: 10 ms < 20 ms target
  EXPECT_EQ(playout_.state(), 0);
  for (const Frame &f : first) ASSERT_TRUE(f.silent());
  submit(2);
  submit(3);
  auto rest = render_packets(3);
  EXPECT_EQ(playout_.state(), 1);
  // The last frames of silence, then packets 1, 2, 3 in order; packet 1 fades in.
  EXPECT_EQ(stamps(rest), (std::vector<float>{0, stamp_of(1), stamp_of(2), stamp_of(3)}));
  const Frame &fade = rest[3 + 48];  // the resampler delays by three frames
  EXPECT_NEAR(fade.r, 0.5f, 0.001f);
  EXPECT_EQ(playout_.target_ms(), 20);
}

TEST_F(PlayoutTest, ArrivalTable) {
  struct Case {
    const char *name;
    uint32_t start;    // first packet, fixes next
    int32_t offset;    // of the incoming packet from next
    size_t len;
    uint32_t late, resyncs;
    double level_ms;   // queued after the arrival
  } cases[] = {
      {"one behind is late", 1000, -1, 40, 1, 0, 10},
      {"63 behind is late", 1000, -63, 40, 1, 0, 10},
      {"64 behind resyncs", 1000, -64, 40, 0, 1, 10},
      {"63 ahead is stored, holes count", 1000, 63, 40, 0, 0, 640},
      {"64 ahead resyncs", 1000, 64, 40, 0, 1, 10},
      {"far behind across the wrap resyncs", 10, -1000, 40, 0, 1, 10},
      {"next wraps from 0xFFFFFFFF to 0", 0xFFFFFFFFu, 1, 40, 0, 0, 20},
      {"largest payload is taken", 1000, 1, 1500, 0, 0, 20},
      {"empty payload is ignored", 1000, 1, 0, 0, 0, 10},
      {"oversized payload is ignored", 1000, 1, 1501, 0, 0, 10},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StampDecoder dec;
    Playout p(&dec);
    std::vector<uint8_t> data(2000, 1);
    p.submit(data.data(), 40, c.start, 1000, 0);
    p.submit(data.data(), c.len, c.start + uint32_t(c.offset), 2000, 0);
    auto t = p.totals();
    EXPECT_EQ(t.late, c.late);
    EXPECT_EQ(t.resyncs, c.resyncs);
    EXPECT_EQ(t.received, c.len >= 1 && c.len <= 1500 ? 2u : 1u);
    EXPECT_DOUBLE_EQ(p.buffered_ms(), c.level_ms);
  }
}

TEST_F(PlayoutTest, ADuplicateIsStoredAndPlayedOnce) {
  submit(5);
  submit(6);
  submit(6);
  EXPECT_DOUBLE_EQ(playout_.buffered_ms(), 20);
  auto out = render_packets(4);
  // Silence, 5, 6 (its faded repeat keeps the stamp), then silence.
  EXPECT_EQ(stamps(out), (std::vector<float>{0, stamp_of(5), stamp_of(6), 0}));
  EXPECT_EQ(decoder_.decoded, 2);
}

TEST_F(PlayoutTest, SequenceWrapsFrom0xFFFFFFFFTo0InOrder) {
  submit(0xFFFFFFFEu);
  submit(0xFFFFFFFFu);
  submit(0);
  submit(1);
  auto out = render_packets(6);
  EXPECT_EQ(stamps(out), (std::vector<float>{0, stamp_of(0xFFFFFFFEu), stamp_of(0xFFFFFFFFu), stamp_of(0), stamp_of(1),
                                             0}));
  EXPECT_EQ(playout_.totals().late, 0u);
  EXPECT_EQ(playout_.totals().resyncs, 0u);
}

TEST_F(PlayoutTest, AJumpRestartsBufferingAtTheNextBoundary) {
  submit_range(10, 12);
  render_packets(2);  // packets 10 and 11
  ASSERT_EQ(playout_.state(), 1);
  submit(500);
  EXPECT_TRUE(logged("stream jumped (seq 12 -> 500): resync, priming again"));
  auto out = render_packets(2);
  EXPECT_EQ(playout_.state(), 0);  // buffering again, packet 500 alone is below the target
  EXPECT_EQ(stamps(out), (std::vector<float>{stamp_of(11), 0}));  // packet 12 went with the old ring
  submit(501);
  out = render_packets(2);
  EXPECT_EQ(playout_.state(), 1);
  EXPECT_EQ(stamps(out), (std::vector<float>{0, stamp_of(500), stamp_of(501)}));
}

TEST_F(PlayoutTest, AnUnderrunRaisesTheTargetByAtLeastFiveMsWithoutATargetLine) {
  submit_range(0, 1);
  render_packets(2);  // 0, 1
  const double before = playout_.target_ms();
  render_packets(2);  // ring empty at the boundary: underrun
  EXPECT_EQ(playout_.state(), 2);
  EXPECT_EQ(playout_.totals().underruns, 1u);
  EXPECT_GE(playout_.target_ms(), before + 5);
  EXPECT_FALSE(logged("target "));
  // Resumes once max(target / 2, 10 ms) is queued; the gap is logged then.
  submit_range(2, 3);
  render_packets(2);
  EXPECT_EQ(playout_.state(), 1);
  EXPECT_TRUE(logged("underrun #1: "));
  EXPECT_GT(playout_.totals().inserted_frames, 0u);
}

TEST_F(PlayoutTest, TwoHundredMsQueuedDropsEighteenPacketsAndCrossfadesIntoTheNext) {
  submit_range(0, 1);
  render(10);                 // playing packet 0; next = 1
  submit_range(2, 20);         // span 1..20: 200 ms
  auto out = render_packets(2);
  EXPECT_EQ(playout_.totals().dropped, 18u);
  EXPECT_TRUE(logged("overrun 200 ms: dropped 18 packets (target 20.0 ms)")) << (log_.empty() ? "" : log_.back());
  // Packet 0 ends, then packet 19 begins with a crossfade from the start of packet 1.
  size_t start = 0;
  while (start < out.size() && out[start].stamp() == stamp_of(0)) ++start;
  ASSERT_LT(start + 100, out.size());
  const Frame &mid = out[start + 48];
  EXPECT_NEAR(mid.l, 0.5f * stamp_of(19) + 0.5f * stamp_of(1), 0.5f);
  EXPECT_EQ(out[start + 99].l, stamp_of(19));
  EXPECT_EQ(out[start + 99].r, 1);  // no fade-in on top of the crossfade
}

TEST_F(PlayoutTest, ABurstAfterAStallDropsToTheTargetInsteadOfStayingAsLatency) {
  submit_range(0, 1);
  render_packets(2);  // 0, 1
  render_packets(2);  // nothing came: underrun
  ASSERT_EQ(playout_.state(), 2);
  // The sender's packets of those 100 ms arrive together.
  submit_range(2, 11);
  render_packets(1);
  EXPECT_EQ(playout_.state(), 1);
  EXPECT_GT(playout_.totals().dropped, 0u);
  EXPECT_LE(playout_.buffered_ms(), playout_.target_ms() + 10) << "the burst stayed queued";
  // Holes are not a burst: a loss of packets still expected drops nothing.
  const uint32_t dropped = playout_.totals().dropped;
  submit(20);
  render_packets(1);
  EXPECT_EQ(playout_.totals().dropped, dropped);
}

TEST_F(PlayoutTest, AtMostFiveLossesInARowAreConcealedThenSilenceAndAFadeIn) {
  decoder_.can_conceal = true;
  submit_range(0, 1);
  render_packets(2);  // packets 0 and 1
  submit(9);          // 2..8 lost
  submit(10);
  auto out = render_packets(11);
  // The end of 1, then 7 losses: five concealed, two silent, then 9 fades in;
  // after 10 the ring runs dry and concealment starts again.
  EXPECT_EQ(stamps(out),
            (std::vector<float>{stamp_of(1), kConcealStamp, 0, stamp_of(9), stamp_of(10), kConcealStamp}));
  size_t first9 = 0;
  while (first9 < out.size() && !(out[first9].r > 0 && out[first9].stamp() == stamp_of(9))) ++first9;
  ASSERT_LT(first9, out.size());
  size_t concealed = 0, silent_run = 0;
  for (size_t i = 0; i < first9; ++i) {
    if (out[i].l == kConcealStamp && out[i].r == 1) ++concealed;
    if (out[i].silent()) ++silent_run;
  }
  EXPECT_NEAR(double(concealed), 5.0 * kPacketFrames, 3);
  EXPECT_NEAR(double(silent_run), 2.0 * kPacketFrames, 3);
  EXPECT_LT(out[first9].r, 0.05f);  // fade-in from silence
  EXPECT_EQ(playout_.totals().concealed, 7u);
}

TEST_F(PlayoutTest, WithoutDecoderConcealmentALossIsAFadedRepeatThenSilence) {
  submit_range(0, 1);
  render_packets(2);  // 0, 1
  submit(4);          // 2 and 3 lost
  submit(5);
  auto out = render(4 * kPacketFrames);
  // Packet 2: packet 1 repeated with a raised-cosine fade; packet 3: silence; 4 fades in.
  const size_t o = 3;  // resampler delay
  EXPECT_EQ(out[o].l, stamp_of(1));
  EXPECT_NEAR(out[o + kPacketFrames / 2].l, stamp_of(1) * 0.5f, 0.1f);
  EXPECT_LT(std::fabs(out[o + kPacketFrames - 1].l), 0.01f);
  for (size_t i = o + kPacketFrames; i < o + 2 * kPacketFrames; ++i) ASSERT_TRUE(out[i].silent()) << i;
  EXPECT_EQ(out[o + 2 * kPacketFrames].r, 0);  // fade-in starts at zero gain
  EXPECT_EQ(out[o + 2 * kPacketFrames + 95].stamp(), stamp_of(4));
  EXPECT_EQ(playout_.totals().concealed, 2u);
}

TEST_F(PlayoutTest, ADeviceAt44100ConsumesInputAt48000Over44100PerOutputFrame) {
  // Packets arrive in real time; packet k's first exact frame appears every 441 output frames.
  std::vector<Frame> all;
  for (uint32_t s = 0; s < 40; ++s) {
    submit(s);
    auto out = render(441, 44100);
    all.insert(all.end(), out.begin(), out.end());
  }
  auto first_of = [&](uint32_t seq) {
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].r == 1 && all[i].l == stamp_of(seq)) return double(i);
    return -1.0;
  };
  ASSERT_GT(first_of(5), 0);
  ASSERT_GT(first_of(25), 0);
  EXPECT_NEAR(first_of(25) - first_of(5), 20 * 441.0, 2.0);
  EXPECT_EQ(playout_.speed(), 1.0);  // no control window has ended yet
}

TEST_F(PlayoutTest, ADeviceRateOfZeroGivesSilence) {
  submit_range(0, 5);
  std::vector<float> out(200, 7.0f);
  playout_.render(out.data(), 100, 0, now_, 0);
  for (float v : out) ASSERT_EQ(v, 0);
}

// A sender on the true clock and a device that runs 200 ppm fast: the controller
// slows the resampler so that the level stays at the target.
TEST_F(PlayoutTest, ADeviceRunning200PpmFastStaysWithinTwoMsOfTheTargetForTenMinutes) {
  const double device_speed = 1.0002;
  const uint64_t start = now_;
  uint64_t rendered = 0;
  uint32_t seq = 0;
  uint64_t next_packet = start;
  std::vector<float> out(2 * 1024);
  int checked = 0;
  double last_target = playout_.target_ms();
  uint64_t last_change = start;
  for (uint64_t t = start; t < start + 600ull * 1000000; t += 5000) {
    while (next_packet <= t) {
      std::vector<uint8_t> payload(40);
      memcpy(payload.data(), &seq, 4);
      playout_.submit(payload.data(), payload.size(), seq++, next_packet, int64_t(next_packet));
      next_packet += 10000;
    }
    uint64_t due = uint64_t(double(t - start) / 1e6 * 48000 * device_speed);
    int frames = int(due - rendered);
    playout_.render(out.data(), frames, 48000, t, 0);
    rendered = due;
    if ((t - start) % 10000000 == 0 && t > start) {
      auto h = playout_.take_health();
      if (h.target_ms != last_target) last_change = t, last_target = h.target_ms;
      // Once the integral term has settled after the start or a change of target
      // (the level dip seen at the start ages out after five minutes).
      if (t - last_change >= 90ull * 1000000) {
        ASSERT_TRUE(h.have_level);
        // The dead band holds the level anywhere within 2 ms of the target, so the
        // level settles at the band's edge, approached from outside: allow 0.1 ms.
        EXPECT_NEAR(h.level_mean_ms, h.target_ms, 2.1) << "at " << (t - start) / 1000000 << " s";
        ++checked;
      }
    }
  }
  EXPECT_GE(checked, 40);
  EXPECT_EQ(playout_.totals().underruns, 0u);
  EXPECT_EQ(playout_.totals().dropped, 0u);
  EXPECT_NEAR(playout_.speed(), 1 / device_speed, 0.0001);
}

}  // namespace

namespace {

// Packets sent every 10 ms arrive 0..10 ms late, in arrival order; the device
// takes 5 ms blocks. Once playing, nothing underruns and the level stays low.
TEST_F(PlayoutTest, TenMsOfJitterOnTheFakeClockNeverUnderrunsOncePlaying) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> jitter(0, 10000);
  std::vector<std::pair<uint64_t, uint32_t>> arrivals;
  const uint64_t start = now_;
  for (uint32_t i = 0; i < 6000; ++i) arrivals.push_back({start + i * 10000ull + uint64_t(jitter(rng)), i});
  std::sort(arrivals.begin(), arrivals.end());
  size_t next = 0;
  std::vector<float> out(2 * 240);
  std::vector<double> levels;
  for (uint64_t t = start; t < start + 60000000ull; t += 5000) {
    while (next < arrivals.size() && arrivals[next].first <= t) {
      uint32_t seq = arrivals[next].second;
      std::vector<uint8_t> payload(40);
      memcpy(payload.data(), &seq, 4);
      playout_.submit(payload.data(), payload.size(), seq, arrivals[next].first, int64_t(start + seq * 10000ull));
      ++next;
    }
    playout_.render(out.data(), 240, 48000, t, 5000);
    if (t > start + 1000000) levels.push_back(playout_.buffered_ms());
  }
  std::sort(levels.begin(), levels.end());
  printf("fake clock, 10 ms jitter: median level %.1f ms, p99 %.1f ms, target %.1f ms\n", levels[levels.size() / 2],
         levels[levels.size() * 99 / 100], playout_.target_ms());
  EXPECT_EQ(playout_.totals().underruns, 0u);
  EXPECT_LE(levels[levels.size() / 2], 25.0);
  for (auto &l : log_) printf("%s\n", l.c_str());
}

}  // namespace
