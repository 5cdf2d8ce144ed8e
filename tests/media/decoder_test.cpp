// Decoding real encoder output: one clean picture per access unit, a corrupted
// unit counted and skipped to the next key unit, and FFmpeg's log limit.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <sstream>
#include <thread>
#include <vector>

#include "media/playback/playback_plan.h"
#include "media/video/decoder.h"
#include "media/video/ffmpeg_log.h"
#include "system/log/client_log.h"
#include "system/text.h"
#include "support/fakes.h"
#include "support/temp_home.h"
#include "support/video_fixture.h"

namespace {

std::string fixture(const std::string &name, const std::string &codec) {
  // No B-frames means each access unit yields its picture at once. A GOP of 10 makes units 0, 10
  // and 20 key units.
  return zz_test::make_video(name, {"-f", "lavfi", "-i", "testsrc2=size=192x108:rate=30", "-frames:v", "30", "-c:v",
                                    codec, "-bf", "0", "-g", "10", "-pix_fmt", "yuv420p", "-color_range", "tv",
                                    "-colorspace", "bt709", "-x265-params", "log-level=error"});
}

PlaybackPlan load(const std::string &path) {
  PlaybackPlan plan;
  std::string error;
  // A planning failure is reported with its error text, but the plan is still returned, so the
  // caller's later assertions fail too.
  EXPECT_TRUE(plan_file_playback(path, 30, &plan, &error)) << error;
  return plan;
}

TEST(DecoderDescription, IsEmptyUntilSetAndThenHoldsTheLastText) {
  EXPECT_TRUE(video_decoder_description().empty());
  video_set_decoder_description(u"software h264");
  EXPECT_EQ(video_decoder_description(), u"software h264");
}

class Decoding : public ::testing::Test {
 protected:
  // The client log is reset on both sides of each test, so log() reads only this test's lines and
  // no state carries over.
  void SetUp() override { client_log_reset_for_tests(); }
  void TearDown() override { client_log_reset_for_tests(); }
  zz_test::TempHome home_;
  std::string log() const { return zz_test::read_all(home_.state_dir() + "/client.log"); }
};

TEST_F(Decoding, EveryAccessUnitGivesExactlyOneCleanPicture) {
  for (auto [name, codec] : {std::pair{"d.h264", "libx264"}, std::pair{"d.hevc", "libx265"}}) {
    SCOPED_TRACE(name);
    const PlaybackPlan plan = load(fixture(name, codec));
    VideoDecoder dec;
    // false asks for software decoding, which hardware() then confirms.
    ASSERT_TRUE(dec.open(plan.codec, false, "test"));
    EXPECT_FALSE(dec.hardware());
    int pictures = 0;
    for (const AccessUnit &u : plan.units) {
      int here = 0;
      const auto r = dec.decode(
          plan.bytes.data() + u.offset, u.size, u.key,
          [&](AVFrame *f) {
            EXPECT_EQ(f->width, 192);
            EXPECT_EQ(f->height, 108);
            ++here;
            return true;
          },
          nullptr);
      // Each unit must be uploaded and clean, and must not be refused before decoding.
      EXPECT_TRUE(r.uploaded && r.clean && !r.failed_early);
      EXPECT_EQ(here, 1);
      pictures += here;
    }
    EXPECT_EQ(pictures, 30);
    std::string desc(plan.codec == 2 ? "H.264" : "HEVC");
    EXPECT_EQ(video_decoder_description(), to_wide(desc + " software (test)"));
  }
}

TEST_F(Decoding, ACorruptedUnitIsAnErrorAndPlaybackSkipsToTheNextKeyUnit) {
  PlaybackPlan plan = load(fixture("d.h264", "libx264"));
  // Unit 10 is a key unit because of -g 10, so recovery has a point to resume from.
  ASSERT_TRUE(plan.units[10].key);
  // Unit 3 is a P picture: overwrite the middle of its slice data.
  const AccessUnit &bad = plan.units[3];
  ASSERT_FALSE(bad.key);
  // The bytes from a third of the way in to two bytes before the end are overwritten with a
  // pattern that depends on position.
  for (uint64_t i = bad.offset + bad.size / 3; i < bad.offset + bad.size - 2; ++i) plan.bytes[i] = 0xff ^ (i & 0x55);
  VideoDecoder dec;
  ASSERT_TRUE(dec.open(plan.codec, false, "test"));
  int errors = 0;
  std::vector<size_t> submitted;
  auto submit = [&](const AccessUnit &u) {
    // The index comes from pointer arithmetic, so step must pass references into plan.units, not
    // copies.
    submitted.push_back(static_cast<size_t>(&u - plan.units.data()));
    const auto r = dec.decode(plan.bytes.data() + u.offset, u.size, u.key, [](AVFrame *) { return true; }, nullptr);
    const bool ok = r.uploaded && r.clean;
    errors += ok ? 0 : 1;
    return ok;
  };
  PlaybackCursor cursor;
  for (size_t i = 0; i < plan.units.size(); ++i) cursor.step(plan.units, submit);
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(cursor.submit_failures, 1);
  std::vector<size_t> want;
  for (size_t i = 0; i < plan.units.size(); ++i)
    if (i <= 3 || i >= 10) want.push_back(i);
  // After the failed unit 3, units 4 to 9 are never submitted. Submission resumes at key unit 10.
  EXPECT_EQ(submitted, want);
}

TEST_F(Decoding, OversizedUnitsAndPicturesAreRefusedBeforeDecoding) {
  VideoDecoder dec;
  ASSERT_TRUE(dec.open(2, false, "test"));
  uint8_t byte = 0;
  int calls = 0;
  // The claimed size is 2^31 bytes while the pointer covers just one byte, so the unit must be
  // refused before any byte past the first is read.
  const auto r = dec.decode(&byte, size_t{1} << 31, true, [&](AVFrame *) { return ++calls > 0; }, nullptr);
  EXPECT_TRUE(r.failed_early);
  EXPECT_FALSE(r.uploaded);
  EXPECT_NE(log().find("access unit of 2147483648 bytes refused"), std::string::npos);

  // A stream header past the largest picture the levels allow (8200 x 4352 >
  // 35,651,584 pixels) is refused before the decoder allocates for it.
  const std::string big = zz_test::make_video(
      "huge.h264", {"-f", "lavfi", "-i", "color=size=8200x4352:rate=1", "-frames:v", "1", "-c:v", "libx264",
                    "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  // make_video returns an empty path when the encode fails.
  ASSERT_FALSE(big.empty());
  PlaybackPlan plan = load(big);
  ASSERT_TRUE(dec.open(2, false, "test"));
  const AccessUnit &u = plan.units[0];
  const auto huge = dec.decode(plan.bytes.data() + u.offset, u.size, true, [&](AVFrame *) { return ++calls > 0; },
                               nullptr);
  EXPECT_FALSE(huge.uploaded);
  // The callback never runs, so no picture of that size is produced.
  EXPECT_EQ(calls, 0);
}

// FFmpeg's slice threads log concurrently: the window holds 20 lines however
// many threads race for them, and opens again after a second.
TEST_F(Decoding, FfmpegLogLimitHoldsAcrossThreads) {
  zz_test::FakeClock clock;
  // Clears the log limiter so an earlier test's window does not use up this one's line budget.
  ffmpeg_log_reset_for_tests();
  auto line = [](int i) {
    av_log(nullptr, AV_LOG_ERROR, "racing line %d\n", i);
  };
  install_ffmpeg_log();
  std::vector<std::thread> threads;
  // 8 threads of 50 error lines each race for kFfmpegLogLinesPerWindow slots.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) line(t * 100 + i);
    });
  for (auto &th : threads) th.join();
  av_log(nullptr, AV_LOG_INFO, "info is below the level\n");
  // Moving the fake clock past the window gives a fresh budget, so the next warning is written.
  clock.advance_us(kFfmpegLogWindowUs + 1);
  av_log(nullptr, AV_LOG_WARNING, "next window\n");
  std::istringstream in(log());
  int racing = 0, next = 0, info = 0;
  std::string l;
  while (std::getline(in, l)) {
    racing += l.find("] ffmpeg: racing line") != std::string::npos ? 1 : 0;
    next += l.find("ffmpeg: next window") != std::string::npos ? 1 : 0;
    info += l.find("info is below") != std::string::npos ? 1 : 0;
    // No written line may end in a carriage return.
    EXPECT_EQ(l.back() == '\r', false);
  }
  EXPECT_EQ(racing, kFfmpegLogLinesPerWindow);
  EXPECT_EQ(next, 1);
  EXPECT_EQ(info, 0);
}

}  // namespace
