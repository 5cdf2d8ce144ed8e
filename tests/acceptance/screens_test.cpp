// A second host screen in a window of its own, from the floating button's
// menu; closing that window leaves the main one streaming.
#include <string>

#include "acceptance/acceptance_harness.h"

namespace zz_accept {
namespace {

constexpr int kWidth = 640, kHeight = 360;

TEST_F(Acceptance, AddScreenShowsHostScreenOneAndClosingItKeepsTheMainStream) {
  ZZ_ACCEPTANCE_BEGIN(180000);
  HostRun &host = start_host({"--pin-pairing", "300", "--screens", "2", "--width", std::to_string(kWidth),
                              "--height", std::to_string(kHeight)});
  start_viewer({host.endpoint(), "--pin", host.pin});
  const std::string main_win = main_window(".*640x360 @ ", scaled(60000));
  ASSERT_FALSE(main_win.empty()) << "no streaming window";
  ASSERT_TRUE(wait_frames_advance(main_win, kWidth, kHeight, scaled(20000), 0));

  // Floating button > Screens (its sixth line) > Add screen (after "Main screen").
  ASSERT_TRUE(button_menu_choose(main_win, {5, 1}));
  const std::string added = main_window(std::string(".*") + kDash + "Screen 2" + kDash + "640x360 @ ", scaled(30000));
  ASSERT_FALSE(added.empty()) << "no window for the second screen; windows: "
                              << zz_test::xdotool({"search", "--name", "^ZaviZuviru", "getwindowname", "%@"});
  EXPECT_NE(added, main_win);
  EXPECT_TRUE(wait_frames_advance(added, kWidth, kHeight, scaled(20000), 1)) << "the added window shows no screen 1";
  bool asked = false;
  for (const auto &l : host.lines("hello"))
    if (zz_test::line_fields(l)["screen"] == "1") asked = true;
  EXPECT_TRUE(asked) << "the host was never asked for screen 1";

  // The window manager's close: the added window goes, the main one streams on.
  close_window(added);
  EXPECT_TRUE(wait_until([&] { return zz_test::capture_window(added).empty(); }, scaled(10000)))
      << "the added window stayed";
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto &l : host.lines("stream_end"))
          if (zz_test::line_fields(l)["screen"] == "1") return true;
        return false;
      },
      scaled(10000)))
      << "the host's screen 1 stream did not end";
  EXPECT_EQ(viewer->wait_exit(1), -1) << "the viewer ended with the added window";
  EXPECT_TRUE(wait_frames_advance(main_win, kWidth, kHeight, scaled(10000), 0)) << "the main window stopped";
  EXPECT_EQ(quit_viewer(main_win), 0);
}

}  // namespace
}  // namespace zz_accept
