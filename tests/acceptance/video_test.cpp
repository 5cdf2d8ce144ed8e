// The host's numbered test pattern in the viewer's window, in H.264 and in
// HEVC: frame numbers read back from screenshots advance, the pattern's
// colours come out as the viewer's colour conversion says, and the statistics
// overlay shows on its hotkey.
#include <cmath>
#include <regex>
#include <string>

#include "acceptance/acceptance_harness.h"

namespace zz_accept {
namespace {

constexpr int kWidth = 640, kHeight = 360;

// The test host's picture at source pixel (x, y) of frame f, as Y, Cb, Cr.
void pattern_yuv(int x, int y, uint32_t f, int *Y, int *U, int *V) {
  *Y = 32 + ((x + y + int(f) * 3) & 0x7F);
  *U = 96 + ((x / 2) & 0x3F);
  *V = 160 - ((y / 2) & 0x3F);
}

// RGB of Y, Cb, Cr under the range and matrix the viewer logged ("color: full
// range, matrix bt709").
uint32_t to_rgb(int Y, int U, int V, bool full, const std::string &matrix) {
  double kr = 0.2126, kb = 0.0722;
  if (matrix == "bt470bg" || matrix == "smpte170m") kr = 0.299, kb = 0.114;
  if (matrix.rfind("bt2020", 0) == 0) kr = 0.2627, kb = 0.0593;
  const double kg = 1 - kr - kb;
  const double y = full ? Y / 255.0 : (Y - 16) / 219.0;
  const double cb = full ? (U - 128) / 255.0 : (U - 128) / 224.0;
  const double cr = full ? (V - 128) / 255.0 : (V - 128) / 224.0;
  const double r = y + 2 * (1 - kr) * cr;
  const double b = y + 2 * (1 - kb) * cb;
  const double g = (y - kr * r - kb * b) / kg;
  auto px = [](double v) { return uint32_t(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  return px(r) << 16 | px(g) << 8 | px(b);
}

// Compares probe points of the picture (away from the marks and from the
// gradient's wrap) with the pattern of the frame the marks name: the share
// that lies within tolerance.
double pattern_match(const zz_test::Capture &shot, uint32_t frame, bool full, const std::string &matrix,
                     std::string *worst) {
  const PictureRect r = picture_rect(shot.w, shot.h, kWidth, kHeight);
  const double s = r.w / kWidth;
  int probes = 0, near = 0, worst_diff = -1;
  for (int sy = 48; sy < kHeight - 8; sy += 23) {
    for (int sx = 8; sx < kWidth - 8; sx += 29) {
      int Y, U, V;
      pattern_yuv(sx, sy, frame, &Y, &U, &V);
      const int ramp = (sx + sy + int(frame) * 3) & 0x7F;
      if (ramp < 12 || ramp > 116 || ((sx / 2) & 0x3F) < 4 || ((sx / 2) & 0x3F) > 59 || ((sy / 2) & 0x3F) < 4 ||
          ((sy / 2) & 0x3F) > 59)
        continue;
      const int x = int(r.x + (sx + 0.5) * s), y = int(r.y + (sy + 0.5) * s);
      if (x < 0 || y < 0 || x >= shot.w || y >= shot.h) continue;
      const uint32_t want = to_rgb(Y, U, V, full, matrix), got = shot.at(x, y);
      ++probes;
      int diff = 0;
      for (int sh : {16, 8, 0}) diff = std::max(diff, std::abs(int((want >> sh) & 0xFF) - int((got >> sh) & 0xFF)));
      if (diff <= 24) ++near;
      if (diff > worst_diff) {
        worst_diff = diff;
        char text[128];
        snprintf(text, sizeof text, "at (%d, %d) want %06x got %06x", sx, sy, want, got);
        *worst = text;
      }
    }
  }
  return probes ? double(near) / probes : 0;
}

// Near-white pixels (the overlay's text) in the client area's top left,
// below the picture's marks.
int overlay_text_pixels(const zz_test::Capture &shot) {
  const PictureRect r = picture_rect(shot.w, shot.h, kWidth, kHeight);
  const int top = int(r.y + 20 * r.w / kWidth);
  int n = 0;
  for (int y = top; y < std::min(shot.h, top + 60); ++y)
    for (int x = 12; x < std::min(shot.w, 260); ++x) {
      const uint32_t p = shot.at(x, y);
      if (((p >> 16) & 0xFF) > 210 && ((p >> 8) & 0xFF) > 210 && (p & 0xFF) > 210) ++n;
    }
  return n;
}

// The colour line the viewer logged last: range and matrix.
bool colour_line(const std::string &log, bool *full, std::string *matrix) {
  static const std::regex re("color: (full|limited) range, matrix ([a-z0-9-]+)");
  std::smatch m;
  bool found = false;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
    *full = (*it)[1] == "full";
    *matrix = (*it)[2];
    found = true;
  }
  return found;
}

TEST_F(Acceptance, NumberedPatternStreamsInBothCodecsWithTrueColoursAndStatistics) {
  ZZ_ACCEPTANCE_BEGIN(240000);
  HostRun &host = start_host({"--pin-pairing", "300", "--width", std::to_string(kWidth), "--height",
                              std::to_string(kHeight), "--keyint", "60"});
  ASSERT_FALSE(host.pin.empty());

  struct Case {
    const char *codec;  // the viewer's --codec
    int host_codec;     // what the host then streams (2 H.264, 1 HEVC)
  };
  const Case cases[] = {{"h264", 2}, {"hevc", 1}};
  bool paired = false;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.codec);
    // The first start pairs by the host's address; the next finds the host by its key code.
    if (!paired) start_viewer({host.endpoint(), "--pin", host.pin, "--codec", c.codec});
    else start_viewer({host.fields["code"], "--codec", c.codec});
    paired = true;
    const std::string window = main_window(".*640x360 @ ", scaled(60000));
    ASSERT_FALSE(window.empty()) << "no streaming window";
    const std::vector<std::string> starts = host.lines("stream_start");
    ASSERT_FALSE(starts.empty());
    const std::string start = starts.back();
    EXPECT_EQ(zz_test::line_fields(start)["codec"], std::to_string(c.host_codec)) << start;

    // Successive screenshots show later and later frames of screen 0.
    zz_test::Capture shot;
    PatternMarks first = wait_pattern(window, kWidth, kHeight, scaled(20000), &shot);
    ASSERT_TRUE(first.ok) << "no test pattern in the window";
    EXPECT_EQ(first.screen, 0);
    uint32_t last = first.frame;
    for (int i = 0; i < 4; ++i) {
      PatternMarks m;
      ASSERT_TRUE(wait_until(
          [&] {
            m = read_pattern(zz_test::capture_window(window), kWidth, kHeight);
            return m.ok && m.frame > last;
          },
          scaled(5000)))
          << "the picture stopped at frame " << last;
      EXPECT_LT(m.frame, last + 600u) << "frame numbers jumped";
      last = m.frame;
    }

    // The colours of that frame, converted as the viewer says it converts them.
    bool full = true;
    std::string matrix;
    ASSERT_TRUE(colour_line(client_log(), &full, &matrix)) << "no colour line in the client log";
    std::string worst;
    EXPECT_GE(pattern_match(shot, first.frame, full, matrix, &worst), 0.9)
        << "frame " << first.frame << " (" << (full ? "full" : "limited") << ", " << matrix << ") worst " << worst;

    // The statistics overlay appears on its hotkey and goes on the next press.
    EXPECT_LT(overlay_text_pixels(zz_test::capture_window(window)), 10) << "text over the picture before the hotkey";
    press_keys(window, "ctrl+alt+shift+s");
    EXPECT_TRUE(wait_until([&] { return overlay_text_pixels(zz_test::capture_window(window)) > 40; }, scaled(5000)))
        << "no statistics overlay";
    press_keys(window, "ctrl+alt+shift+s");
    EXPECT_TRUE(wait_until([&] { return overlay_text_pixels(zz_test::capture_window(window)) < 10; }, scaled(5000)))
        << "the statistics overlay stayed";

    EXPECT_EQ(quit_viewer(window), 0);
  }
}

}  // namespace
}  // namespace zz_accept
