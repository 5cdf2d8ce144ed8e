// Faults a user meets: a host that goes silent and comes back, a host that
// ends the session, and a second start of the viewer while one runs.
#include <string>

#include "acceptance/acceptance_harness.h"

namespace zz_accept {
namespace {

constexpr int kWidth = 640, kHeight = 360;

// The host goes quiet, then ends the session: each time the title says so,
// and each time the stream comes back by itself.
TEST_F(Acceptance, LostAndEndedSessionsAreShownAndTheStreamComesBack) {
  ZZ_ACCEPTANCE_BEGIN(240000);
  HostRun &host =
      start_host({"--pin-pairing", "300", "--width", std::to_string(kWidth), "--height", std::to_string(kHeight)});
  start_viewer({host.endpoint(), "--pin", host.pin});
  const std::string window = main_window(".*640x360 @ ", scaled(60000));
  ASSERT_FALSE(window.empty()) << "no streaming window";
  ASSERT_TRUE(wait_frames_advance(window, kWidth, kHeight, scaled(20000)));

  struct Case {
    const char *command;  // to the host's standard input
    const char *status;   // the status the viewer then shows
    const char *title;    // what the title shows meanwhile ("" when it passes too quickly to see)
  };
  const Case cases[] = {
      // Silent past the 3 s loss limit: lost, then waiting until the host speaks again.
      {"silent 5000", "Connection lost. Reconnecting\u2026",
       "(Connection lost\\. Reconnecting|Connecting to test host)\u2026$"},
      // The session comes back at once, so its status may be gone before a look at the title.
      {"end 0", "The host ended the session. Waiting for it\u2026", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    const size_t log_before = client_log().size();
    const size_t streams_before = host.lines("stream_start").size();
    ASSERT_TRUE(host.command(c.command));
    std::string title;
    if (*c.title) {
      EXPECT_TRUE(wait_title(window, std::string(kDash) + c.title, scaled(10000), &title)) << "title: " << title;
    }
    EXPECT_TRUE(wait_until([&] { return client_log().find(std::string("status: ") + c.status, log_before) !=
                                        std::string::npos; },
                           scaled(10000)))
        << "the status was not shown";
    // The title and the picture are judged on the stream that follows, not
    // on what is left of the one that stopped.
    EXPECT_TRUE(wait_until([&] { return host.lines("stream_start").size() > streams_before; }, scaled(30000)))
        << "the host did not stream again";
    EXPECT_TRUE(wait_title(window, "640x360 @ [0-9]+", scaled(30000), &title)) << "the stream did not return: " << title;
    EXPECT_TRUE(wait_frames_advance(window, kWidth, kHeight, scaled(20000))) << "the picture did not move again";
  }
  EXPECT_EQ(quit_viewer(window), 0);
}

// A second start of the viewer brings the running one's window to the front
// and ends without a window of its own.
TEST_F(Acceptance, SecondStartBringsTheRunningViewerToTheFront) {
  ZZ_ACCEPTANCE_BEGIN(120000);
  HostRun &host =
      start_host({"--pin-pairing", "300", "--width", std::to_string(kWidth), "--height", std::to_string(kHeight)});
  start_viewer({host.endpoint(), "--pin", host.pin});
  const std::string window = main_window(".*640x360 @ ", scaled(60000));
  ASSERT_FALSE(window.empty()) << "no streaming window";

  zz_test::xdotool({"windowminimize", "--sync", window});
  ASSERT_TRUE(wait_until([&] { return active_window() != window; }, scaled(5000)));

  zz_test::ChildProcess second({ZZ_VIEWER_EXE, host.endpoint()});
  EXPECT_EQ(second.wait_exit(scaled(20000)), 0) << "the second start did not end by itself";
  EXPECT_TRUE(wait_until([&] { return active_window() == window && !zz_test::capture_window(window).empty(); },
                         scaled(10000)))
      << "the running viewer did not come to the front (active: " << active_window() << ")";
  EXPECT_EQ(zz_test::xdotool({"search", "--onlyvisible", "--name", "^ZaviZuviru"}), window)
      << "another viewer window showed";
  EXPECT_EQ(quit_viewer(window), 0);
}

}  // namespace
}  // namespace zz_accept
