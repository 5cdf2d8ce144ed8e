// Letterbox, window fitting and overlay geometry: tables of sizes and scales.
#include <gtest/gtest.h>

#include "media/overlay/overlay_geometry.h"
#include "media/playback/playback_plan.h"
#include "media/video/video_types.h"

namespace {

// Each want reads as left, top, right, bottom. For a 1000x1000 client and a 1920x1080 picture, the
// width fills 1000 and the height is 1000*1080/1920 = 562. Then (1000-562)/2 = 219 gives top 219
// and bottom 219+562 = 781.
TEST(Letterbox, KeepsThePictureAspectCentredInTheClient) {
  struct Case {
    int cw, ch, pw, ph;
    VideoRect want;
  } cases[] = {
      {1000, 1000, 1920, 1080, {0, 219, 1000, 781}},  // wide picture: bars above and below
      {1000, 1000, 1080, 1920, {219, 0, 781, 1000}},  // tall picture: bars left and right
      {1920, 1080, 1280, 720, {0, 0, 1920, 1080}},    // same aspect fills the client
      {1001, 500, 2, 1, {0, 0, 1000, 500}},           // integer division, left stays 0
      {1003, 500, 2, 1, {1, 0, 1001, 500}},
      {640, 480, 0, 0, {0, 0, 640, 480}},             // no picture yet
      {0, 480, 1920, 1080, {0, 0, 0, 480}},
      {640, -1, 1920, 1080, {0, 0, 640, -1}},
      {65535, 65535, 65535, 1, {0, 32767, 65535, 32768}},  // products past 32 bits
  };
  // For a 2:1 picture in a 1003x500 client the height bounds it: width 500*2 = 1000 and left
  // (1003-1000)/2 = 1. The same sum on 1001 gives 0, which shows the halving truncates.
  for (const Case &c : cases) {
    EXPECT_EQ(letterbox(c.cw, c.ch, c.pw, c.ph), c.want) << c.cw << "x" << c.ch << " / " << c.pw << "x" << c.ph;
  }
}

// Each expected size is the stream scaled by one factor. 3840x2160 in a 1920x1080 area becomes 85%
// of it, 1632x918. Portrait 1080x1920 is held to 918 high, so its width is 1080*918/1920 =
// 516.375, truncated to 516. 4000x100 gives 850 wide and 100*850/4000 = 21.25, so 21 high.
TEST(PlaybackWindowFit, ScalesDownToEightyFivePercentOfTheWorkArea) {
  struct Case {
    int sw, sh, aw, ah, w, h;
  } cases[] = {
      {3840, 2160, 1920, 1080, 1632, 918},
      {640, 360, 1920, 1080, 640, 360},     // small streams keep their size
      {1080, 1920, 1920, 1080, 516, 918},   // portrait: height bounds it
      {4000, 100, 1000, 1000, 850, 21},
  };
  for (const Case &c : cases) {
    // Both outputs start at 0, so a call that leaves them unwritten fails every case.
    int w = 0, h = 0;
    fit_playback_size(c.sw, c.sh, c.aw, c.ah, &w, &h);
    EXPECT_EQ(w, c.w) << c.sw << "x" << c.sh;
    EXPECT_EQ(h, c.h) << c.sw << "x" << c.sh;
  }
}

TEST(OverlayBar, StartsAtEightScaledPixelsAndPadsTheText) {
  // At scale 1.5 every expected value is the base geometry times 1.5. The origin is 8*1.5 = 12 and
  // the right edge is 12 + 100 + 2*12 = 136. The bottom is 12 + 40 + 2*7.5 = 67, and the text sits
  // at 12 + 12 = 24 and 12 + 7.5 = 19.5.
  const OverlayBar b = overlay_bar(100, 40, 1.5);
  EXPECT_DOUBLE_EQ(b.bar.left, 12);
  EXPECT_DOUBLE_EQ(b.bar.top, 12);
  EXPECT_DOUBLE_EQ(b.bar.right, 136);
  EXPECT_DOUBLE_EQ(b.bar.bottom, 67);
  EXPECT_DOUBLE_EQ(b.radius, 6);
  EXPECT_DOUBLE_EQ(b.text_x, 24);
  EXPECT_DOUBLE_EQ(b.text_y, 19.5);
}

TEST(OverlayButtonShape, FortyEightPixelButtonAtScaleOne) {
  OverlayButton btn;
  btn.visible = true;
  btn.left = 100;
  btn.top = 200;
  btn.right = 148;
  btn.bottom = 248;
  const OverlayButtonShape s = overlay_button_shape(btn, 1.0);
  ASSERT_TRUE(s.drawn);
  EXPECT_NEAR(s.r, 20, 1e-5);
  EXPECT_NEAR(s.dot_radius, 2.2, 1e-5);
  EXPECT_NEAR(s.dot_spacing, 7.2, 1e-5);
  EXPECT_NEAR(s.shadow_radius, 24.4, 1e-5);
  EXPECT_DOUBLE_EQ(s.shadow_cy, s.cy + 1.5);
  // A 48-pixel button starting at x 100 has its centre at 100 + 48/2 = 124.
  EXPECT_DOUBLE_EQ(s.cx, 124);
  EXPECT_FALSE(s.ring);
  EXPECT_NEAR(s.outline_alpha, 0.55 * 0.7, 1e-6);
  EXPECT_NEAR(s.disc_alpha, 0.8 * 0.7, 1e-6);
}

TEST(OverlayButtonShape, PulseRingAndHiddenButtons) {
  OverlayButton btn;
  btn.visible = true;
  btn.right = 48;
  btn.bottom = 48;
  btn.pulse = 0;
  // The expected alphas below are unscaled, unlike the 0.7 factor of the inactive test, so an
  // opacity of 3 is expected to act as 1.
  btn.opacity = 3;  // clamped
  btn.active = true;
  OverlayButtonShape s = overlay_button_shape(btn, 1.0);
  EXPECT_TRUE(s.ring);
  EXPECT_NEAR(s.ring_radius, 22, 1e-5);
  EXPECT_NEAR(s.ring_alpha, 0.85, 1e-9);
  EXPECT_NEAR(s.outline_alpha, 0.9, 1e-9);
  EXPECT_NEAR(s.disc_alpha, 0.92, 1e-9);

  OverlayButton narrow = btn;
  narrow.right = 4;
  // A 4-pixel-wide button and an invisible one both come back with drawn false.
  EXPECT_FALSE(overlay_button_shape(narrow, 1.0).drawn);
  OverlayButton hidden = btn;
  hidden.visible = false;
  EXPECT_FALSE(overlay_button_shape(hidden, 1.0).drawn);
}

}  // namespace
