// The real viewer against the test host on one display: pairing by PIN from
// the command line, the stream in the window, the quit hotkey, what is stored.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "e2e/child_process.h"
#include "support/temp_home.h"

namespace {

using zz_test::ChildProcess;

std::string run_text(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The viewer's window id once its title names a running stream ("@"), or "".
std::string wait_stream_window(int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    std::string id = run_text("xdotool search --name 'ZaviZuviru .* @ ' 2>/dev/null | head -n1");
    if (!id.empty()) return id;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return {};
}

// Share of sampled pixels of the window that are not black.
double lit_share(unsigned long window) {
  Display *d = XOpenDisplay(nullptr);
  if (!d) return 0;
  XWindowAttributes a{};
  XGetWindowAttributes(d, window, &a);
  XImage *img = XGetImage(d, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  double share = 0;
  if (img) {
    int lit = 0, all = 0;
    for (int y = a.height / 4; y < a.height; y += 16)
      for (int x = 0; x < a.width; x += 16, ++all)
        if ((XGetPixel(img, x, y) & 0xFFFFFF) > 0x202020) ++lit;
    share = all ? double(lit) / all : 0;
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return share;
}

bool tree_contains(const std::string &root, const std::string &needle) {
  for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    if (zz_test::read_all(e.path().string()).find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(ViewerEndToEnd, PairsByPinFromTheCommandLineStreamsAndQuitsByHotkey) {
  zz_test::TempHome home;
  ChildProcess host({ZZ_TEST_HOST, "--port", "0", "--pin-pairing", "60", "--width", "640", "--height", "360",
                     "--max-seconds", "60"});
  std::string line;
  ASSERT_TRUE(host.wait_line("pin", 10000, &line));
  std::string pin = zz_test::line_fields(line)["value"];
  ASSERT_TRUE(host.wait_line("host", 10000, &line));
  std::string port = zz_test::line_fields(line)["port"];

  ChildProcess viewer({ZZ_VIEWER_EXE, "127.0.0.1:" + port, "--pin", pin});
  std::string window = wait_stream_window(40000);
  ASSERT_FALSE(window.empty()) << "no streaming viewer window";
  std::string title = run_text("xdotool getwindowname " + window);
  EXPECT_NE(title.find("ZaviZuviru \u2014 "), std::string::npos) << title;
  EXPECT_NE(title.find("640x360 @ "), std::string::npos) << title;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_GT(lit_share(std::stoul(window)), 0.5) << "the host's picture is not in the window";

  // The PIN left the process's arguments right after start-up.
  std::string cmdline = zz_test::read_all("/proc/" + std::to_string(viewer.pid()) + "/cmdline");
  EXPECT_EQ(cmdline.find(pin), std::string::npos);

  run_text("xdotool windowactivate --sync " + window + " 2>/dev/null; xdotool key --window " + window +
           " ctrl+alt+shift+q");
  EXPECT_EQ(viewer.wait_exit(15000), 0);

  std::string known = zz_test::read_all(home.config_dir() + "/known-hosts.txt");
  EXPECT_NE(known.find("zavizuviru-hosts-v1"), std::string::npos);
  EXPECT_FALSE(tree_contains(home.root(), pin)) << "the PIN was written to a file";
  host.stop();
}

}  // namespace
