// The real viewer started without a host, driven through its connect and
// add-host dialogs with xdotool, in a network namespace of the test's own:
// pairing by PIN, connecting, the LAN search, a second start, errors.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "e2e/child_process.h"
#include "support/netns.h"
#include "support/temp_home.h"
#include "support/x_window.h"

namespace {

using zz_test::ChildProcess;

constexpr uint32_t kErrorColor = 0xC42B1C;  // RGB(196, 43, 28)
const char kConnectTitle[] = "^ZaviZuviru \u2014 Connect$";
const char kAddTitle[] = "^Add a host$";
const char kStreamTitle[] = "ZaviZuviru .* @ ";

// Positions in the dialogs' client areas at 96 DPI (the test display's).
struct Point {
  int x, y;
};
constexpr Point kAddHostButton{16 + 48, 430 + 15};
constexpr Point kConnectButton{244 + 48, 430 + 15};
constexpr int kFirstRowTop = 44;
constexpr int kRowHeight = 48;

bool wait_until(const std::function<bool()> &done, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool tree_contains(const std::string &root, const std::string &needle) {
  for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    if (zz_test::read_all(e.path().string()).find(needle) != std::string::npos) return true;
  }
  return false;
}

// A temporary HOME whose runtime folder is private too, so the instance lock
// of one test never meets another's.
struct ViewerHome {
  zz_test::TempHome home;
  std::string saved_runtime;
  bool had_runtime = false;
  ViewerHome() {
    const std::string run = home.root() + "/run";
    ::mkdir(run.c_str(), 0700);
    if (const char *r = std::getenv("XDG_RUNTIME_DIR")) {
      had_runtime = true;
      saved_runtime = r;
    }
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  }
  ~ViewerHome() {
    if (had_runtime) ::setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }
};

// Types text into whatever has the focus in the window, after making it active.
void type_into(const std::string &window, const std::string &text) {
  zz_test::xdotool({"windowactivate", "--sync", window});
  zz_test::xdotool({"type", "--delay", "15", text});
}

void key(const std::string &window, const std::string &keys) {
  zz_test::xdotool({"windowactivate", "--sync", window});
  zz_test::xdotool({"key", "--delay", "30", keys});
}

// The add-host dialog's message line, in error colour.
bool message_in_error_colour(const std::string &dialog) {
  const zz_test::Capture shot = zz_test::capture_window(dialog);
  return !shot.empty() && zz_test::count_near(shot, 16, 210, 388, 52, kErrorColor, 24) >= 20;
}

struct TestHostInfo {
  std::string pin, code, port, key;
};

bool read_host_lines(ChildProcess &host, TestHostInfo *info) {
  std::string line;
  if (!host.wait_line("pin", 15000, &line)) return false;
  info->pin = zz_test::line_fields(line)["value"];
  if (!host.wait_line("host", 15000, &line)) return false;
  auto f = zz_test::line_fields(line);
  info->code = f["code"];
  info->port = f["port"];
  info->key = f["key"];
  return !info->pin.empty() && !info->code.empty();
}

TEST(ViewerDialogs, AddHostRejectsAWrongPinInTheErrorColourThenPairsAndConnectsFromTheList) {
  ZZ_IN_OWN_NETWORK_NAMESPACE(170000);
  ASSERT_TRUE(zz_test::loopback_up());
  ViewerHome home;
  ChildProcess host({ZZ_TEST_HOST, "--bind", "127.0.0.1", "--port", "0", "--pin-pairing", "120", "--width", "640",
                     "--height", "360", "--max-seconds", "150"});
  TestHostInfo info;
  ASSERT_TRUE(read_host_lines(host, &info));

  auto viewer = std::make_unique<ChildProcess>(std::vector<std::string>{ZZ_VIEWER_EXE});
  std::string dialog = zz_test::find_window(kConnectTitle, 30000);
  ASSERT_FALSE(dialog.empty()) << "no connect dialog";

  zz_test::click_in(dialog, kAddHostButton.x, kAddHostButton.y);
  std::string add = zz_test::find_window(kAddTitle, 15000);
  ASSERT_FALSE(add.empty()) << "Add host… opened no dialog";
  EXPECT_FALSE(message_in_error_colour(add)) << "an error shows before anything was tried";

  // Key code, address and PIN in their Tab order; the code typed in lower
  // case with a space instead of the hyphen, as users do.
  std::string typed_code = info.code;
  for (char &c : typed_code) c = c == '-' ? ' ' : char(std::tolower(static_cast<unsigned char>(c)));
  const std::string wrong_pin = info.pin == "000000" ? "111111" : "000000";
  type_into(add, typed_code);
  key(add, "Tab");
  type_into(add, "127.0.0.1:" + info.port);
  key(add, "Tab");
  type_into(add, wrong_pin);
  key(add, "Return");
  EXPECT_TRUE(wait_until([&] { return message_in_error_colour(add); }, 30000))
      << "a wrong PIN shows no message in the error colour";
  EXPECT_FALSE(host.wait_line("paired", 500));

  // The PIN field is emptied and focused after a failure: the right PIN now.
  type_into(add, info.pin);
  key(add, "Return");
  std::string line;
  ASSERT_TRUE(host.wait_line("paired", 30000, &line)) << "the host saw no pairing";
  EXPECT_EQ(zz_test::line_fields(line)["kind"], "1") << line;
  EXPECT_TRUE(wait_until([&] { return zz_test::find_window(kAddTitle, 0).empty(); }, 15000))
      << "the add-host dialog stays open after pairing";

  const std::string known = zz_test::read_all(home.home.config_dir() + "/known-hosts.txt");
  EXPECT_NE(known.find("zavizuviru-hosts-v1"), std::string::npos) << known;
  EXPECT_FALSE(tree_contains(home.home.root(), info.pin)) << "the PIN was written to a file";

  // The new host is selected in the list: Connect streams its picture.
  zz_test::click_in(dialog, kConnectButton.x, kConnectButton.y);
  std::string window = zz_test::find_window(kStreamTitle, 40000, false);
  ASSERT_FALSE(window.empty()) << "no streaming viewer window after Connect";
  EXPECT_TRUE(wait_until(
      [&] {
        const zz_test::Capture shot = zz_test::capture_window(window);
        return !shot.empty() && zz_test::lit_share(shot, shot.h / 4) > 0.5;
      },
      15000))
      << "the host's picture is not in the window";
  zz_test::xdotool({"windowactivate", "--sync", window});
  zz_test::xdotool({"key", "--window", window, "ctrl+alt+shift+q"});
  EXPECT_EQ(viewer->wait_exit(15000), 0);
  EXPECT_FALSE(tree_contains(home.home.root(), info.pin)) << "the PIN was written to a file";
  host.stop();
}

}  // namespace
