// The real viewer against the test host on one display: pairing by PIN from
// the command line, the stream in the window, the quit hotkey, what is stored.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app_gui/quit_hotkey.h"
#include "e2e/child_process.h"
#include "support/temp_home.h"
#include "support/x_window.h"

namespace {

using zz_test::tree_contains;

using zz_test::ChildProcess;

TEST(ViewerEndToEnd, PairsByPinFromTheCommandLineStreamsAndQuitsByHotkey) {
  zz_test::TempHome home;
  ChildProcess host({ZZ_TEST_HOST, "--port", "0", "--pin-pairing", "60", "--width", "640", "--height", "360",
                     "--max-seconds", "60"});
  std::string line;
  ASSERT_TRUE(host.wait_line("pin", 60000, &line));
  std::string pin = zz_test::line_fields(line)["value"];
  ASSERT_TRUE(host.wait_line("host", 60000, &line));
  std::string port = zz_test::line_fields(line)["port"];

  ChildProcess viewer({ZZ_VIEWER_EXE, "127.0.0.1:" + port, "--pin", pin});
  // The title names a running stream once it shows "@".
  std::string window = zz_test::find_window("ZaviZuviru .* @ ", 40000, false);
  ASSERT_FALSE(window.empty()) << "no streaming viewer window";
  std::string title = zz_test::xdotool({"getwindowname", window});
  EXPECT_NE(title.find("ZaviZuviru \u2014 "), std::string::npos) << title;
  EXPECT_NE(title.find("640x360 @ "), std::string::npos) << title;
  EXPECT_TRUE(zz_test::shows_picture(window, 30000)) << "the host's picture is not in the window";

  // The PIN left the process's arguments right after start-up.
  std::string cmdline = zz_test::read_all("/proc/" + std::to_string(viewer.pid()) + "/cmdline");
  EXPECT_EQ(cmdline.find(pin), std::string::npos);

  EXPECT_EQ(zz_test::quit_by_hotkey(window, viewer), 0);

  std::string known = zz_test::read_all(home.config_dir() + "/known-hosts.txt");
  EXPECT_NE(known.find("zavizuviru-hosts-v1"), std::string::npos);
  EXPECT_FALSE(tree_contains(home.root(), pin)) << "the PIN was written to a file";
  host.stop();
}

}  // namespace
