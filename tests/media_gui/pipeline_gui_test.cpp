// The pipeline on a real X display: colour bars measured against ffmpeg's own
// conversion, letterboxing after a resize, no presents while hidden, the
// device-loss and fence seams, and the overlay bar at 144 DPI (by scale, and
// on a display of that DPI).
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "media/playback/playback_plan.h"
#include "media/video/pipeline.h"
#include "system/log/client_log.h"
#include "gui_app.h"
#include "support/fakes.h"
#include "support/temp_home.h"
#include "support/video_fixture.h"
#include "support/x_window.h"

namespace {

constexpr int kW = 640, kH = 360;

QGuiApplication &app() { return zz_test::gui_app(); }
void pump(int ms) { zz_test::pump_events(ms); }

// Bars in a given colour space and range, lossless so the reference is exact.
std::string bars(const std::string &name, const std::string &space, const std::string &range) {
  return zz_test::make_video(name, {"-f", "lavfi", "-i", "smptehdbars=size=640x360:rate=30", "-frames:v", "3",
                                    "-vf", "scale=out_color_matrix=" + space + ":out_range=" + range, "-c:v",
                                    "libx264", "-qp", "0", "-bf", "0", "-pix_fmt", "yuv420p", "-color_range",
                                    range, "-colorspace", space == "bt601" ? "smpte170m" : space});
}

// ffmpeg's RGB of the file's first picture, read with the matrix and range it declares.
QImage reference_rgb(const std::string &path, const std::string &space, const std::string &range) {
  std::string out;
  zz_test::run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", path, "-frames:v", "1", "-vf",
                        "scale=in_color_matrix=" + space + ":in_range=" + range + ",format=rgb24", "-f", "rawvideo",
                        "-"},
                       &out);
  if (out.size() != static_cast<size_t>(kW) * kH * 3) return QImage();
  return QImage(reinterpret_cast<const uchar *>(out.data()), kW, kH, kW * 3, QImage::Format_RGB888).copy();
}

// Mean of each channel over a box.
struct Rgb {
  double r = 0, g = 0, b = 0;
};
Rgb mean(const QImage &img, int cx, int cy, int half) {
  Rgb m;
  int n = 0;
  for (int y = cy - half; y <= cy + half; ++y)
    for (int x = cx - half; x <= cx + half; ++x) {
      const QRgb p = img.pixel(x, y);
      m.r += qRed(p);
      m.g += qGreen(p);
      m.b += qBlue(p);
      ++n;
    }
  m.r /= n;
  m.g /= n;
  m.b /= n;
  return m;
}

class PipelineWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    client_log_reset_for_tests();
    VideoPipeline::prepare_window(&win_);
    win_.setTitle("pipeline test");
    win_.resize(kW, kH);
    win_.show();
    for (int i = 0; i < 200 && !win_.isExposed(); ++i) pump(10);
    ASSERT_TRUE(win_.isExposed());
    push();
  }
  void TearDown() override {
    zz_test::keep_gl_driver_loaded();
    pipe_.shutdown();
    client_log_reset_for_tests();
  }
  void push() {
    pipe_.on_resize(win_.width(), win_.height());
    pipe_.on_window_state(false, win_.isExposed());
  }
  QImage grab() {
    pump(30);
    return win_.screen()->grabWindow(win_.winId()).toImage().convertToFormat(QImage::Format_RGB32);
  }
  std::string log() const { return zz_test::read_all(home_.state_dir() + "/client.log"); }
  // Plays the units of a file through submit_frame; the number that returned true.
  int play(const PlaybackPlan &plan, size_t count) {
    int ok = 0;
    for (size_t i = 0; i < count && i < plan.units.size(); ++i) {
      const AccessUnit &u = plan.units[i];
      ok += pipe_.submit_frame(plan.bytes.data() + u.offset, u.size, u.key) ? 1 : 0;
    }
    return ok;
  }
  PlaybackPlan load(const std::string &path) {
    PlaybackPlan plan;
    std::string error;
    EXPECT_TRUE(plan_file_playback(path, 30, &plan, &error)) << error;
    return plan;
  }

  struct AppFirst {
    AppFirst() { app(); }
  } app_first_;  // the application exists before any window
  zz_test::TempHome home_;
  QWindow win_;
  VideoPipeline pipe_;
};

TEST_F(PipelineWindow, ColourBarsMatchTheReferenceForEachMatrixAndRange) {
  struct Case {
    const char *file, *space, *range;
  } cases[] = {{"bars709.h264", "bt709", "tv"}, {"bars601.h264", "bt601", "tv"}, {"barsfull.h264", "bt709", "pc"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = bars(c.file, c.space, c.range);
    ASSERT_FALSE(path.empty());
    const QImage ref = reference_rgb(path, c.space, c.range);
    ASSERT_FALSE(ref.isNull());
    const PlaybackPlan plan = load(path);
    ASSERT_TRUE(pipe_.init(&win_, plan.codec));
    ASSERT_EQ(play(plan, 1), 1);
    const QImage shot = grab();
    ASSERT_EQ(shot.width(), kW);
    // Centres of the top bars, the second row, and the bottom patches.
    int checked = 0;
    for (int y : {60, 265, 330})
      for (int x = 20; x < kW; x += 40) {
        const Rgb want = mean(ref, x, y, 3), got = mean(shot, x, y, 3);
        // Skip boxes that straddle a patch edge in the reference.
        const Rgb lo = mean(ref, x - 6, y, 0), hi = mean(ref, x + 6, y, 0);
        if (std::abs(lo.r - hi.r) + std::abs(lo.g - hi.g) + std::abs(lo.b - hi.b) > 3) continue;
        EXPECT_NEAR(got.r, want.r, 4) << x << "," << y;
        EXPECT_NEAR(got.g, want.g, 4) << x << "," << y;
        EXPECT_NEAR(got.b, want.b, 4) << x << "," << y;
        ++checked;
      }
    EXPECT_GT(checked, 20);
  }
  EXPECT_NE(log().find("color: limited range, matrix bt709"), std::string::npos);
  EXPECT_NE(log().find("color: limited range, matrix smpte170m"), std::string::npos);
}

// The UI thread resizes and pushes; the render thread only redraws.
TEST_F(PipelineWindow, ResizeOnTheUiThreadLeavesBlackRowsAroundThePicture) {
  const PlaybackPlan plan = load(bars("bars709.h264", "bt709", "tv"));
  std::atomic<int> phase{0};
  std::thread render([&] {
    ASSERT_TRUE(pipe_.init(&win_, plan.codec));
    play(plan, 1);
    phase = 1;
    while (phase.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pipe_.redraw();
    // A GPU still busy with the previous frame defers the present; the network
    // thread's loop finishes it in the viewer, this thread does here.
    while (pipe_.present_pending()) pipe_.present_deferred();
    phase = 3;
    while (phase.load() != 4) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pipe_.shutdown();
  });
  while (phase.load() != 1) pump(5);
  win_.resize(kW, 480);
  // Qt reports the asked size at once; the X server has it only once the window
  // manager has acted, and a picture drawn before that fills a buffer of the old
  // size. The size pushed is the one the server shows.
  const std::string id = std::to_string(win_.winId());
  for (int i = 0; i < 1000 && (win_.height() != 480 || !win_.isExposed() || zz_test::window_box(id).h != 480); ++i)
    pump(10);
  pump(100);
  push();
  EXPECT_EQ(pipe_.content_rect(), (VideoRect{0, 60, 640, 420}));
  phase = 2;
  while (phase.load() != 3) pump(5);
  // The X server shows the presented picture a little later on a busy machine.
  const int kRows[] = {0, 30, 58, 422, 450, 479};
  auto letterboxed = [&](const QImage &img) {
    if (img.height() != 480) return false;
    for (int y : kRows) {
      const Rgb m = mean(img, 320, y, 0);
      if (m.r + m.g + m.b >= 6) return false;
    }
    return mean(img, 60, 120, 2).r > 80;
  };
  QImage shot = grab();
  for (int i = 0; i < 300 && !letterboxed(shot); ++i) shot = grab();
  phase = 4;
  render.join();
  ASSERT_EQ(shot.height(), 480);
  for (int y : kRows) {
    const Rgb m = mean(shot, 320, y, 0);
    EXPECT_LT(m.r + m.g + m.b, 6) << "row " << y;
  }
  const Rgb top_bar = mean(shot, 60, 120, 2);  // 40% grey, first bar
  EXPECT_GT(top_bar.r, 80);
  if (HasFailure()) std::printf("client.log|\n%s\n", log().c_str());
}

TEST_F(PipelineWindow, NothingIsPresentedWhileMinimisedOrNotExposed) {
  const PlaybackPlan plan = load(bars("bars709.h264", "bt709", "tv"));
  ASSERT_TRUE(pipe_.init(&win_, plan.codec));
  ASSERT_EQ(play(plan, 1), 1);
  auto &seams = pipe_.test_seams();
  const int before = seams.presents.load();
  pipe_.on_window_state(true, false);
  play(plan, 3);
  pipe_.redraw();
  pipe_.on_window_state(false, false);
  pipe_.redraw();
  pipe_.on_resize(0, 0);
  pipe_.on_window_state(false, true);
  pipe_.redraw();
  EXPECT_EQ(seams.presents.load(), before);
  push();
  pipe_.redraw();
  EXPECT_EQ(seams.presents.load(), before + 1);
  EXPECT_NE(log().find("swapchain occluded"), std::string::npos);
  EXPECT_NE(log().find("swapchain visible again"), std::string::npos);
}

TEST_F(PipelineWindow, ALostDeviceIsRecreatedAtMostTwiceASecondThenThePictureReturns) {
  zz_test::FakeClock clock;
  const PlaybackPlan plan = load(bars("bars709.h264", "bt709", "tv"));
  ASSERT_TRUE(pipe_.init(&win_, plan.codec));
  ASSERT_EQ(play(plan, 1), 1);
  auto &seams = pipe_.test_seams();
  seams.lose_device = true;
  seams.fail_recreations = 1;
  const AccessUnit &key = plan.units[0];
  auto submit_key = [&] { return pipe_.submit_frame(plan.bytes.data() + key.offset, key.size, true); };
  EXPECT_FALSE(submit_key());  // lost at its present
  EXPECT_NE(log().find("device lost in Present"), std::string::npos);
  EXPECT_FALSE(submit_key());  // first attempt, made to fail
  EXPECT_EQ(seams.recreations.load(), 1);
  clock.advance_ms(499);
  EXPECT_FALSE(submit_key());
  pipe_.redraw();
  EXPECT_EQ(seams.recreations.load(), 1);
  clock.advance_ms(1);
  const int presents = seams.presents.load();
  EXPECT_TRUE(submit_key());  // recreated, and this key unit decodes on the new decoder
  EXPECT_EQ(seams.recreations.load(), 2);
  // Presented on the new device: the bars drawn before the loss are still in
  // the window, so the picture alone would not show it.
  EXPECT_EQ(seams.presents.load(), presents + 1);
  const QImage shot = grab();
  EXPECT_GT(mean(shot, 60, 60, 2).r, 80);  // the first bar is back
  EXPECT_NE(log().find("device recreation failed; will retry"), std::string::npos);
}

TEST_F(PipelineWindow, AHeldFenceDefersThePresentThenForcesItAfterAHundredMilliseconds) {
  zz_test::FakeClock clock;
  const PlaybackPlan plan = load(bars("bars709.h264", "bt709", "tv"));
  ASSERT_TRUE(pipe_.init(&win_, plan.codec));
  ASSERT_EQ(play(plan, 1), 1);
  auto &seams = pipe_.test_seams();
  pipe_.take_timing();
  seams.hold_fence = true;
  const int before = seams.presents.load();
  ASSERT_EQ(play(plan, 1), 1);
  EXPECT_TRUE(pipe_.present_pending());
  clock.advance_ms(50);
  pipe_.present_deferred();
  EXPECT_TRUE(pipe_.present_pending());
  EXPECT_EQ(seams.presents.load(), before);
  clock.advance_ms(50);
  pipe_.present_deferred();
  EXPECT_FALSE(pipe_.present_pending());
  EXPECT_EQ(seams.presents.load(), before + 1);
  const VideoTiming t = pipe_.take_timing();
  EXPECT_EQ(t.deferred, 2u);
  // Released, a present goes through at once.
  seams.hold_fence = false;
  ASSERT_EQ(play(plan, 1), 1);
  EXPECT_FALSE(pipe_.present_pending());
  EXPECT_EQ(seams.presents.load(), before + 2);
}

TEST_F(PipelineWindow, APictureDecodedWithoutItsPresentIsReplacedByANewerOneOrShownWhenDeferredPresentsRun) {
  zz_test::FakeClock clock;
  const PlaybackPlan plan = load(bars("bars709.h264", "bt709", "tv"));
  ASSERT_GE(plan.units.size(), 2u);
  ASSERT_TRUE(pipe_.init(&win_, plan.codec));
  auto submit = [&](size_t i, bool present) {
    const AccessUnit &u = plan.units[i];
    return pipe_.submit_frame(plan.bytes.data() + u.offset, u.size, u.key, present);
  };
  auto &seams = pipe_.test_seams();
  const int before = seams.presents.load();
  ASSERT_TRUE(submit(0, false));
  EXPECT_TRUE(pipe_.present_pending());
  ASSERT_TRUE(submit(1, false));
  EXPECT_EQ(seams.presents.load(), before) << "decoded, nothing shown";
  // The deferred present shows the newest; the gate forces it after 100 ms.
  clock.advance_ms(100);
  pipe_.present_deferred();
  EXPECT_FALSE(pipe_.present_pending());
  EXPECT_EQ(seams.presents.load(), before + 1);
}

TEST_F(PipelineWindow, OverlayBarStartsAtTwelvePixelsAtOneHundredFortyFourDpi) {
  const PlaybackPlan plan = load(bars("bars709.h264", "bt709", "tv"));
  pipe_.on_dpi_scale(1.5f);
  ASSERT_TRUE(pipe_.init(&win_, plan.codec));
  pipe_.set_overlay_text(u"Status line\nsecond line");
  ASSERT_EQ(play(plan, 1), 1);
  const QImage shot = grab();
  const double grey = mean(shot, 11, 40, 0).r;  // the first bar, outside the overlay
  const double under = mean(shot, 12, 40, 0).r;
  EXPECT_GT(grey, 80);
  EXPECT_NEAR(under, grey * 0.38, 6);
  EXPECT_NEAR(mean(shot, 40, 11, 0).r, grey, 3);
  EXPECT_NEAR(mean(shot, 40, 12, 0).r, grey * 0.38, 6);
  EXPECT_EQ(pipe_.stats().errors, 0);
}

// Run by CTest on a display started at 144 DPI (see tests/CMakeLists.txt); the
// plain run's 96-DPI display skips it.
TEST_F(PipelineWindow, OverlayBarFitsItsTextOnAOneHundredFortyFourDpiDisplay) {
  if (std::abs(win_.screen()->logicalDotsPerInch() - 144) > 1) GTEST_SKIP() << "needs a 144-DPI display";
  const PlaybackPlan plan = load(bars("bars709.h264", "bt709", "tv"));
  const double scale = 1.5;
  pipe_.on_dpi_scale(float(scale));
  ASSERT_TRUE(pipe_.init(&win_, plan.codec));
  pipe_.set_overlay_text(u"WWWWWWWWWWWWWWWWWWWWWWWW");
  ASSERT_EQ(play(plan, 1), 1);
  const QImage shot = grab();

  // The bar darkens the picture; the text is near white on it.
  const int padding_row = 17;  // inside the bar, above the text, below its rounded corners
  const int video_row = 100;   // below the bar: the picture alone
  auto darkened = [&](int x) { return qRed(shot.pixel(x, padding_row)) < qRed(shot.pixel(x, video_row)) * 0.6 + 2; };
  int bar_right = -1;
  for (int x = 20; x < shot.width() && darkened(x); ++x) bar_right = x;
  int text_right = -1;
  for (int y = 12; y < 60; ++y)
    for (int x = 12; x <= bar_right; ++x) {
      const QRgb p = shot.pixel(x, y);
      if (qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) > 200) text_right = std::max(text_right, x);
    }
  ASSERT_GT(bar_right, 12) << "no bar";
  ASSERT_GT(text_right, 0) << "no text";
  // The bar ends 8 DIP after the text (a glyph's side bearing aside), not a
  // third of the text's width later.
  EXPECT_NEAR(bar_right + 1 - text_right, 8 * scale, 4 * scale) << "bar ends at " << bar_right << ", text at " << text_right;
  EXPECT_EQ(pipe_.stats().errors, 0);
}

}  // namespace
