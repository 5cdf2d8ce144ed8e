// The real viewer started without a host, driven through its connect and
// add-host dialogs with xdotool, in a network namespace of the test's own:
// pairing by PIN, connecting, the LAN search, a second start, errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "app_gui/quit_hotkey.h"
#include "e2e/child_process.h"
#include "support/netns.h"
#include "support/temp_home.h"
#include "support/x_window.h"

namespace {

using zz_test::tree_contains;

using zz_test::ChildProcess;
using zz_test::quit_by_hotkey;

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

// The stream window shows the test host's picture (bright bars), not black.
bool shows_picture(const std::string &window) { return zz_test::shows_picture(window, 30000); }

struct TestHostInfo {
  std::string pin, code, port, key;
};

bool read_host_lines(ChildProcess &host, TestHostInfo *info) {
  std::string line;
  if (!host.wait_line("pin", 60000, &line)) return false;
  info->pin = zz_test::line_fields(line)["value"];
  if (!host.wait_line("host", 60000, &line)) return false;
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
  EXPECT_NE(known.find(info.key), std::string::npos) << known;
  EXPECT_FALSE(tree_contains(home.home.root(), info.pin)) << "the PIN was written to a file";

  // The new host is selected in the list: Connect streams its picture.
  zz_test::click_in(dialog, kConnectButton.x, kConnectButton.y);
  std::string window = zz_test::find_window(kStreamTitle, 40000, false);
  ASSERT_FALSE(window.empty()) << "no streaming viewer window after Connect";
  EXPECT_TRUE(shows_picture(window)) << "the host's picture is not in the window";
  EXPECT_EQ(quit_by_hotkey(window, *viewer), 0);
  EXPECT_FALSE(tree_contains(home.home.root(), info.pin)) << "the PIN was written to a file";
  host.stop();
}

// Pixels of the list's first row that differ from the list's empty background
// (sampled low in the list, where no row is drawn).
int first_row_ink(const std::string &dialog) {
  const zz_test::Capture shot = zz_test::capture_window(dialog);
  if (shot.empty()) return 0;
  const uint32_t background = shot.at(16 + 214, kFirstRowTop + 3 * kRowHeight + 24);
  int ink = 0;
  for (int y = kFirstRowTop + 4; y < kFirstRowTop + kRowHeight - 2; ++y)
    for (int x = 16 + 8; x < 16 + 400; ++x)
      if (!zz_test::rgb_near(shot.at(x, y), background, 40)) ++ink;
  return ink;
}

TEST(ViewerDialogs, AHostFoundOnTheNetworkIsListedSelectedAndPairedWithStraightAway) {
  ZZ_IN_OWN_NETWORK_NAMESPACE(170000);
  ASSERT_TRUE(zz_test::loopback_up());
  ViewerHome home;
  // The host in a namespace nested in this one, linked by a veth pair, so the
  // search's broadcasts reach it and nothing else.
  ChildProcess host({"/bin/sh", "-c", "echo pid $$; exec unshare -n \"$0\" \"$@\"", ZZ_TEST_HOST, "--bind",
                     "0.0.0.0", "--port", "9876", "--lan-id", "77", "--lan-name", "Lab PC", "--pin-pairing", "120",
                     "--width", "640", "--height", "360", "--max-seconds", "150"});
  std::string line;
  ASSERT_TRUE(host.wait_line("pid", 5000, &line));
  const pid_t pid = pid_t(std::stol(line.substr(4)));
  TestHostInfo info;
  ASSERT_TRUE(read_host_lines(host, &info));
  ASSERT_TRUE(zz_test::veth_to_process(pid, "vz", "10.9.0.1/24", "10.9.0.2/24"));

  ChildProcess viewer({ZZ_VIEWER_EXE});
  std::string dialog = zz_test::find_window(kConnectTitle, 30000);
  ASSERT_FALSE(dialog.empty()) << "no connect dialog";
  EXPECT_TRUE(wait_until([&] { return first_row_ink(dialog) > 200; }, 20000)) << "no host row in the list";
  EXPECT_TRUE(host.wait_line("discover", 5000)) << "the host never saw the search";

  // The only host found is selected once the search ends and button 1 reads
  // Pair…: Enter pairs with it, with only the PIN to type.
  std::string add;
  ASSERT_TRUE(wait_until(
      [&] {
        key(dialog, "Return");
        add = zz_test::find_window(kAddTitle, 3000);
        return !add.empty();
      },
      20000))
      << "Enter did not open the add-host dialog for the host found";
  type_into(add, info.pin);
  key(add, "Return");
  ASSERT_TRUE(host.wait_line("paired", 30000)) << "the host saw no pairing";

  // A host found on the network is connected to right after pairing.
  std::string window = zz_test::find_window(kStreamTitle, 40000, false);
  ASSERT_FALSE(window.empty()) << "no streaming viewer window after pairing";
  const std::string title = zz_test::xdotool({"getwindowname", window});
  EXPECT_NE(title.find("640x360 @ "), std::string::npos) << title;
  EXPECT_TRUE(shows_picture(window)) << "the host's picture is not in the window";
  const std::string known = zz_test::read_all(home.home.config_dir() + "/known-hosts.txt");
  EXPECT_NE(known.find(info.key + " 0000004d "), std::string::npos) << "not stored with its LAN id 77: " << known;
  EXPECT_EQ(quit_by_hotkey(window, viewer), 0);
  host.stop();
}

TEST(ViewerDialogs, ASecondStartBringsTheFirstToTheFrontAndEndsAtOnce) {
  ZZ_IN_OWN_NETWORK_NAMESPACE(120000);
  ASSERT_TRUE(zz_test::loopback_up());
  ViewerHome home;
  ChildProcess first({ZZ_VIEWER_EXE});
  std::string dialog = zz_test::find_window(kConnectTitle, 30000);
  ASSERT_FALSE(dialog.empty()) << "no connect dialog";
  zz_test::xdotool({"windowminimize", "--sync", dialog});
  ASSERT_TRUE(wait_until([&] { return zz_test::capture_window(dialog).empty(); }, 10000)) << "not minimised";

  // Its own host and options are not acted on: it only knocks.
  ChildProcess second({ZZ_VIEWER_EXE, "192.0.2.1", "--pin", "123456"});
  EXPECT_EQ(second.wait_exit(20000), 0);
  EXPECT_TRUE(wait_until([&] { return !zz_test::capture_window(dialog).empty(); }, 10000))
      << "the first instance's dialog stays minimised";
  EXPECT_TRUE(wait_until([&] { return zz_test::active_window() == dialog; }, 10000))
      << "the first instance's dialog is not the active window";
  EXPECT_EQ(zz_test::xdotool({"search", "--name", kConnectTitle}), dialog) << "the second start showed a window";

  // Esc cancels the dialog, which ends the viewer.
  key(dialog, "Escape");
  EXPECT_EQ(first.wait_exit(15000), 0);
}


// Runs the viewer to its end with stdout and stderr kept apart; DISPLAY unset
// when no_display. Its exit status, or -1 when it did not end in time.
int run_viewer(const std::vector<std::string> &args, bool no_display, std::string *out, std::string *err) {
  char dir_templ[] = "/tmp/zz-cli-XXXXXX";
  const std::string dir = ::mkdtemp(dir_templ);
  const std::string out_path = dir + "/out", err_path = dir + "/err";
  const pid_t pid = fork();
  if (pid == 0) {
    if (no_display) ::unsetenv("DISPLAY");
    const int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
    std::vector<char *> argv = {const_cast<char *>(ZZ_VIEWER_EXE)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = -1;
  const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30000);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  *out = zz_test::read_all(out_path);
  *err = zz_test::read_all(err_path);
  zz_test::remove_tree(dir);
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct CommandLineCase {
  std::vector<std::string> args;
  int exit_code;
  std::string text;  // the start of what is printed
};

const CommandLineCase kCommandLineCases[] = {
    {{"--help"}, 0, "zavizuviru <host|ABCD-EFGH>[:port]"},
    {{"--no-such-option"}, 2, "Unknown option --no-such-option"},
    // Qt never sees the arguments, so its own -style is an unknown option here.
    {{"-style", "x"}, 2, "Unknown option -style"},
};

TEST(ViewerCommandLine, UsageAndErrorsArePrintedWithoutADisplayAndTouchNothing) {
  ViewerHome home;
  for (const CommandLineCase &c : kCommandLineCases) {
    SCOPED_TRACE(c.args[0]);
    std::string out, err;
    EXPECT_EQ(run_viewer(c.args, true, &out, &err), c.exit_code);
    const std::string &printed = c.exit_code == 0 ? out : err;
    const std::string &other = c.exit_code == 0 ? err : out;
    EXPECT_EQ(printed.rfind(c.text, 0), 0u) << "out: " << out << "\nerr: " << err;
    EXPECT_EQ(other, "");
  }
  EXPECT_FALSE(zz_test::exists(home.home.config_dir()));
  EXPECT_FALSE(zz_test::exists(home.home.state_dir())) << "an error on the command line reached the store or logs";
}

TEST(ViewerCommandLine, UsageAndErrorsShowAMessageBoxOnADisplayAndEndWhenItCloses) {
  ViewerHome home;
  for (const CommandLineCase &c : kCommandLineCases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = {ZZ_VIEWER_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess viewer(argv);
    const std::string box = zz_test::find_window("^ZaviZuviru Client$", 30000);
    ASSERT_FALSE(box.empty()) << "no message box";
    EXPECT_EQ(viewer.wait_exit(200), -1) << "ended before the box was closed";
    key(box, "Return");
    EXPECT_EQ(viewer.wait_exit(15000), c.exit_code);
    EXPECT_TRUE(wait_until([&] { return zz_test::find_window("^ZaviZuviru", 0, false).empty(); }, 5000))
        << "a window outlived the program";
  }
  EXPECT_FALSE(zz_test::exists(home.home.config_dir()));
  EXPECT_FALSE(zz_test::exists(home.home.state_dir())) << "an error on the command line reached the store or logs";
}

// Runs alternate between the state folder that holds the sealing key (S1)
// and an empty one (S2): without the key the viewer says why and ends, and
// the identity is there, unchanged, when the key is back.
TEST(ViewerStart, ALockedIdentityIsLeftAsItIsAndTheViewerSaysWhyAndEnds) {
  ZZ_IN_OWN_NETWORK_NAMESPACE(180000);
  ASSERT_TRUE(zz_test::loopback_up());
  ViewerHome home;
  const std::string s1 = home.home.root() + "/state", s2 = home.home.root() + "/state2";
  const std::string identity = home.home.config_dir() + "/identity";
  auto start_and_cancel = [&] {
    ChildProcess viewer({ZZ_VIEWER_EXE});
    const std::string dialog = zz_test::find_window(kConnectTitle, 30000);
    ASSERT_FALSE(dialog.empty()) << "no connect dialog";
    key(dialog, "Escape");
    EXPECT_EQ(viewer.wait_exit(15000), 0);
  };
  start_and_cancel();
  const std::string blob = zz_test::read_all(identity);
  ASSERT_EQ(blob.substr(0, 4), "ZZS1");
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ::setenv("XDG_STATE_HOME", s2.c_str(), 1);
    ChildProcess viewer({"/bin/sh", "-c", "exec \"$0\" 2>&1", ZZ_VIEWER_EXE});  // standard error read as lines
    std::string first, key_line;
    EXPECT_TRUE(viewer.wait_line("This", 30000, &first));
    EXPECT_EQ(first, "This PC's identity cannot be opened because its key file is missing.");
    EXPECT_TRUE(viewer.wait_line("Key", 5000, &key_line));
    EXPECT_EQ(key_line, "Key file: " + s2 + "/ZaviZuviru/keys/seal.key");
    const std::string box = zz_test::find_window("^ZaviZuviru Client$", 30000);
    ASSERT_FALSE(box.empty()) << "no message box";
    key(box, "Return");
    EXPECT_EQ(viewer.wait_exit(15000), 1);
    EXPECT_NE(zz_test::read_all(s2 + "/ZaviZuviru/client.log").find("identity: Identity: " + identity),
              std::string::npos);
    EXPECT_TRUE(zz_test::read_all(identity) == blob);
    EXPECT_FALSE(zz_test::exists(identity + ".bad"));

    ::setenv("XDG_STATE_HOME", s1.c_str(), 1);
    start_and_cancel();
    EXPECT_TRUE(zz_test::read_all(identity) == blob);
  }
}

// No runtime folder and a state folder that cannot hold a private one.
TEST(ViewerStart, WithoutAnInstanceFolderTheViewerSaysWhyAndEndsWithOne) {
  ViewerHome home;
  ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_EQ(::mkdir((home.home.root() + "/state").c_str(), 0700), 0);
  zz_test::write_all(home.home.state_dir(), "a file where the folder belongs");
  const std::string why = "zavizuviru cannot start: no private folder for the instance lock: XDG_RUNTIME_DIR is "
                          "not set, and " + home.home.state_dir() + "/run cannot be made a private folder";
  std::string out, err;
  EXPECT_EQ(run_viewer({}, true, &out, &err), 1);
  EXPECT_EQ(err.rfind(why, 0), 0u) << err;

  ChildProcess viewer({"/bin/sh", "-c", "exec \"$0\" 2>&1", ZZ_VIEWER_EXE});
  std::string line;
  EXPECT_TRUE(viewer.wait_line("zavizuviru", 30000, &line));
  EXPECT_EQ(line.rfind(why, 0), 0u) << line;
  const std::string box = zz_test::find_window("^ZaviZuviru Client$", 30000);
  ASSERT_FALSE(box.empty()) << "no message box";
  key(box, "Return");
  EXPECT_EQ(viewer.wait_exit(15000), 1);
}

}  // namespace
