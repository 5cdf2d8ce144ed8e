// The repeated control packets of a stream, driven alone on a test's clock:
// how often BITRATE_REQUEST and AUDIO_CONTROL go out, with what, and when a
// bitrate change needs the stream restarted instead.
#include <gtest/gtest.h>

#include <vector>

#include "session/net/control_repeats.h"
#include "session/net_fakes.h"

namespace zz_test {
namespace {

constexpr uint32_t kSession = 0x5E55;
constexpr uint64_t kStart = 10000000;

struct Repeats {
  ScriptedLink link;
  NetContext ctx;
  ControlRepeats controls{&ctx};

  explicit Repeats(uint8_t screen = 0) {
    ctx.link = &link;
    ctx.options.screen = screen;
    ctx.options.audio = true;
    ctx.send_session.store(kSession);
    ctx.stream_session.store(kSession);
    controls.begin(ctx.options);
  }
  // A stream answered with ack_kbps to a HELLO that asked for hello_kbps.
  void stream(uint32_t hello_kbps, uint32_t ack_kbps) {
    tesk_hello_ack ack{};
    ack.bitrate_kbps = ack_kbps;
    controls.stream_started(ack, hello_kbps, kStart);
  }
  // Runs the timers every millisecond from start for us; returns when each packet of type went out.
  std::vector<uint64_t> run(uint8_t type, uint64_t from, uint64_t us) {
    std::vector<uint64_t> at;
    for (uint64_t t = from; t <= from + us; t += 1000) {
      const size_t before = link.count(type);
      controls.run_timers(t);
      if (link.count(type) > before) at.push_back(t);
    }
    return at;
  }
  std::vector<uint32_t> bitrates() const {
    std::vector<uint32_t> out;
    for (const auto &p : link.of_type(TESK_PKT_BITRATE_REQUEST)) {
      uint32_t kbps = 0;
      EXPECT_EQ(tesk_decode_u32_packet(p.bytes.data(), p.bytes.size(), &kbps), 0);
      out.push_back(kbps);
    }
    return out;
  }
};

TEST(ControlRepeats, ABitrateChangeWhileStreamingGoesOutFourTimes150msApartAndNoMore) {
  Repeats r;
  r.stream(0, 20000);
  EXPECT_TRUE(r.run(TESK_PKT_BITRATE_REQUEST, kStart, 1000000).empty()) << "the host gave what was asked";
  r.controls.set_bitrate(5000);
  EXPECT_FALSE(r.controls.apply_bitrate(kStart, true));
  EXPECT_EQ(r.ctx.options.kbps, 5000u);
  EXPECT_EQ(r.controls.next_deadline(UINT64_MAX), kStart);
  EXPECT_EQ(r.run(TESK_PKT_BITRATE_REQUEST, kStart, 2000000),
            (std::vector<uint64_t>{kStart, kStart + 150000, kStart + 300000, kStart + 450000}));
  EXPECT_EQ(r.bitrates(), (std::vector<uint32_t>{5000, 5000, 5000, 5000}));
  EXPECT_EQ(r.controls.next_deadline(UINT64_MAX), UINT64_MAX);
}

TEST(ControlRepeats, BackToTheHostDefaultIsRepeatedWhenKnownElseTheStreamRestarts) {
  struct Case {
    const char *name;
    uint32_t hello_kbps;  // 0: the HELLO let the host choose, so its answer is its default
    bool restart;
  } cases[] = {{"default known", 0, false}, {"default unknown", 9000, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Repeats r;
    r.stream(c.hello_kbps, 8000);
    r.link.sent.clear();
    r.controls.set_bitrate(0);
    EXPECT_EQ(r.controls.apply_bitrate(kStart, true), c.restart);
    r.run(TESK_PKT_BITRATE_REQUEST, kStart, 1000000);
    EXPECT_EQ(r.bitrates(), c.restart ? std::vector<uint32_t>{} : std::vector<uint32_t>(4, 8000));
  }
}

TEST(ControlRepeats, ABitrateChangeWhileWaitingOnlyGoesIntoTheNextHello) {
  Repeats r;
  r.controls.set_bitrate(7000);
  EXPECT_FALSE(r.controls.apply_bitrate(kStart, false));
  EXPECT_EQ(r.ctx.options.kbps, 7000u);
  EXPECT_TRUE(r.run(TESK_PKT_BITRATE_REQUEST, kStart, 1000000).empty());
}

TEST(ControlRepeats, HostAudioSwitchedOffIsRepeatedOnTheMainScreenOnlyAndLateAudioAsksOnceMore) {
  for (uint8_t screen : {uint8_t(0), uint8_t(1)}) {
    SCOPED_TRACE(int(screen));
    Repeats r(screen);
    r.stream(0, 8000);
    r.controls.set_host_audio(false);
    r.controls.apply_host_audio(kStart, true);
    const std::vector<uint64_t> at = r.run(TESK_PKT_AUDIO_CONTROL, kStart, 1000000);
    if (screen != 0) {
      EXPECT_TRUE(at.empty());
      continue;
    }
    ASSERT_EQ(at, (std::vector<uint64_t>{kStart, kStart + 150000, kStart + 300000, kStart + 450000}));
    for (const auto &p : r.link.of_type(TESK_PKT_AUDIO_CONTROL)) {
      bool on = true;
      ASSERT_EQ(tesk_decode_audio_control(p.bytes.data(), p.bytes.size(), &on), 0);
      EXPECT_FALSE(on);
    }
    // Audio still arriving: once more, but not within half a second of the last.
    r.controls.audio_while_off(kStart + 450000 + 499999);
    EXPECT_EQ(r.controls.next_deadline(UINT64_MAX), UINT64_MAX);
    r.controls.audio_while_off(kStart + 450000 + 500000);
    EXPECT_EQ(r.run(TESK_PKT_AUDIO_CONTROL, kStart + 950000, 1000000), (std::vector<uint64_t>{kStart + 950000}));
  }
}

}  // namespace
}  // namespace zz_test
