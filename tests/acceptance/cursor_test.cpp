// The host's cursor is the pointer's shape over the viewer's picture: the X
// server's own cursor, read back with XFixes, carries the host shape's pixels.
#include <cstdlib>
#include <string>

#include "acceptance/acceptance_harness.h"
#include "support/fixtures/fixture_media.h"
#include "support/x_cursor.h"

namespace zz_accept {
namespace {

// The host shape's straight BGRA pixel at the spot (fx, fy) of the cursor
// (fractions of its sides), against the server's premultiplied one: colour
// within tol where the pixel is opaque enough to carry it, alpha within tol.
bool pixel_matches(const zz_test::ServerCursor &c, uint32_t id, int host_side, double fx, double fy, int tol,
                   std::string *why) {
  const int x = int(fx * (c.width - 1) + 0.5), y = int(fy * (c.height - 1) + 0.5);
  uint8_t got[4], want[4];
  zz_test::unpremultiply(c.at(x, y), got);
  zz_fixture::cursor_pixel(id, int(fx * (host_side - 1) + 0.5), int(fy * (host_side - 1) + 0.5), host_side, host_side,
                           want);
  for (int i = 0; i < 4; ++i) {
    if (std::abs(int(got[i]) - int(want[i])) > tol) {
      *why = "at (" + std::to_string(x) + "," + std::to_string(y) + ") byte " + std::to_string(i) + " is " +
             std::to_string(got[i]) + ", not " + std::to_string(want[i]);
      return false;
    }
  }
  return true;
}

TEST_F(Acceptance, TheHostsCursorShapeIsTheWindowsCursor) {
  ZZ_ACCEPTANCE_BEGIN(120000);
  constexpr int kStreamW = 320, kStreamH = 192;
  HostRun &host = start_host({"--pin-pairing", "60"});
  start_viewer({host.endpoint(), "--pin", host.pin});
  const std::string window = main_window(".*@ ", scaled(60000));
  ASSERT_FALSE(window.empty()) << "no streaming window";
  // The pointer over the picture, clear of the floating button at the top.
  const zz_test::WindowBox box = zz_test::window_box(window);
  const PictureRect pic = picture_rect(box.w, box.h, kStreamW, kStreamH);
  zz_test::xdotool({"mousemove", "--window", window, std::to_string(int(pic.x + pic.w / 2)),
                    std::to_string(int(pic.y + pic.h * 0.7))});

  // Odd shapes are 32 pixels square, even ones 256 (sent in many pieces); the
  // red of every pixel is the shape's id times 37, its hot spot a quarter in.
  struct Case {
    uint32_t id;
    int side;
  } cases[] = {{3, 32}, {4, 256}, {5, 32}};
  for (const Case &c : cases) {
    SCOPED_TRACE("shape " + std::to_string(c.id));
    ASSERT_TRUE(host.command("cursor 32768 32768 " + std::to_string(c.id) + " 1"));
    const int red = int((c.id * 37) & 0xFF);
    zz_test::ServerCursor cur;
    EXPECT_TRUE(wait_until(
        [&] {
          cur = zz_test::server_cursor();
          if (cur.empty()) return false;
          uint8_t px[4];
          zz_test::unpremultiply(cur.at(cur.width / 2, cur.height / 2), px);
          return std::abs(int(px[2]) - red) <= 6;
        },
        scaled(10000)))
        << "the pointer does not show the host's shape";
    if (cur.empty()) continue;
    EXPECT_EQ(cur.width, cur.height);
    EXPECT_NEAR(double(cur.hot_x) / cur.width, 0.25, 0.05);
    EXPECT_NEAR(double(cur.hot_y) / cur.height, 0.25, 0.05);
    std::string why;
    for (auto [fx, fy] : {std::pair{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}, {0.5, 0.5}, {0.9, 0.9}})
      EXPECT_TRUE(pixel_matches(cur, c.id, c.side, fx, fy, 12, &why)) << why;
  }

  // A hidden host cursor hides the pointer.
  ASSERT_TRUE(host.command("cursor 32768 32768 5 0"));
  EXPECT_TRUE(wait_until(
      [&] {
        const zz_test::ServerCursor cur = zz_test::server_cursor();
        if (cur.empty()) return false;
        for (uint32_t p : cur.argb)
          if (p >> 24) return false;
        return true;
      },
      scaled(10000)))
      << "the pointer still shows while the host's cursor is hidden";
  EXPECT_EQ(quit_viewer(window), 0);
}

}  // namespace
}  // namespace zz_accept
