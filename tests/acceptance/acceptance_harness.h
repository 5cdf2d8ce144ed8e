// The acceptance harness: the real viewer program against the test host and
// the test relay, each test in a network namespace of its own with documentation
// addresses on loopback, a temporary HOME and the paced test audio device.
//
//   TEST_F(Acceptance, Something) {
//     ZZ_ACCEPTANCE_BEGIN(120000);            // namespace, HOME, audio device
//     start_relay();                          // optional: the test relay
//     HostRun &host = start_host({"--pin-pairing", "60"});
//     start_viewer({host.fields["code"], "--pin", host.pin});
//     std::string win = main_window("@ ", 60000);
//     ...
//   }
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "e2e/child_process.h"
#include "support/netns.h"
#include "support/paced_audio.h"
#include "support/temp_home.h"
#include "support/x_window.h"

namespace zz_accept {

// Documentation addresses on the namespace's loopback: who listens where.
inline constexpr const char *kRelayAddress = "198.51.100.1";
inline constexpr const char *kHostAddress = "203.0.113.7";
inline constexpr int kRelayPort = 7000;
inline constexpr const char *kRelayNetworkKey = "acceptance-network-key";
// The title's separator: a space, an em dash and a space.
inline constexpr const char *kDash = " \u2014 ";

// How much slower than an optimised build this one runs (sanitizers): scales
// every wait. Figures are printed but not judged when it is above 1.
int slowdown();
inline int scaled(int ms) { return ms * slowdown(); }

// Polls cond every 20 ms until it holds or timeout_ms passes: whether it held.
bool wait_until(const std::function<bool()> &cond, int timeout_ms);

// A test host process with what it printed at start-up. Its report lines go
// to a file rather than a pipe, so a test busy elsewhere never stalls it.
struct HostRun {
  std::unique_ptr<zz_test::ChildProcess> proc;  // stdin takes the host's commands
  std::map<std::string, std::string> fields;    // from "host key=… code=… port=…"
  std::string pin;                              // with --pin-pairing
  std::string out_path;
  std::set<size_t> taken;                       // lines wait_line handed out

  std::string endpoint() const { return std::string(kHostAddress) + ":" + fields.at("port"); }
  // Every line printed so far whose first word is word.
  std::vector<std::string> lines(const std::string &word);
  // The first line not yet handed out whose first word is word, waiting up to timeout_ms.
  bool wait_line(const std::string &word, int timeout_ms, std::string *line = nullptr);
  bool command(const std::string &text) { return proc && proc->write_line(text); }
};

// The frame number and screen the test pattern carries, read from a capture.
struct PatternMarks {
  bool ok = false;
  uint32_t frame = 0;
  uint8_t screen = 0;
};
// Reads the marks of a window capture whose client area shows a stream of
// stream_w x stream_h letterboxed (the viewer keeps the aspect ratio).
PatternMarks read_pattern(const zz_test::Capture &shot, int stream_w, int stream_h);

// Where the picture lies in a client area of client_w x client_h.
struct PictureRect {
  double x = 0, y = 0, w = 0, h = 0;
};
PictureRect picture_rect(int client_w, int client_h, int stream_w, int stream_h);

// The client log's "video: net: frame N shown" trace lines, parsed.
struct FrameTrace {
  uint32_t frame = 0;
  uint64_t latency_us = 0;  // capture (through the clock sync) to shown
  uint64_t shown_us = 0;    // monotonic clock
};
std::vector<FrameTrace> parse_frame_traces(const std::string &log);

// Median and 99th percentile of values (sorted copy); 0 when empty.
double percentile(std::vector<double> values, double p);

// A figure line: printed, and kept in <build>/acceptance-figures/<name>.txt so
// that ./test.sh prints every figure after the suite.
void report_figure(const std::string &name, const std::string &line);

// CPU time (user + system) of a process in microseconds, from /proc/<pid>/stat.
uint64_t process_cpu_us(pid_t pid);

class Acceptance : public ::testing::Test {
 protected:
  // Inside the namespace: loopback with the documentation addresses, a new
  // HOME and the paced audio device for every program started from now on.
  void enter();
  void TearDown() override;

  // The test relay on kRelayAddress:kRelayPort; link() names it.
  void start_relay();
  std::string relay_link() const;
  // Gives the viewer's key store the test relay as its only relay server.
  void viewer_uses_test_relay();

  // The test host on kHostAddress (port chosen by the system) with these extra
  // options; waits for its address line (and its PIN, its relay registration).
  HostRun &start_host(const std::vector<std::string> &extra);

  // The viewer program with these arguments; its start time is kept.
  zz_test::ChildProcess &start_viewer(const std::vector<std::string> &args,
                                      const std::vector<std::string> &env = {});
  // Ends the viewer through its quit hotkey (a kill when that fails): its exit status.
  int quit_viewer(const std::string &window);

  // The first visible window whose title starts "ZaviZuviru — " and then
  // matches the rest (an extended regular expression), waiting up to timeout_ms.
  std::string main_window(const std::string &rest, int timeout_ms);
  std::string title_of(const std::string &window);
  // Waits until the window's title matches pattern: the last title seen.
  bool wait_title(const std::string &window, const std::string &pattern, int timeout_ms, std::string *last = nullptr);

  // Captures the window until the pattern's marks read; the marks.
  PatternMarks wait_pattern(const std::string &window, int stream_w, int stream_h, int timeout_ms,
                            zz_test::Capture *shot = nullptr);

  // Reads the pattern, then waits for a different frame and for a later one
  // after that: whether the picture moves, also right after its stream began
  // again (screen: which host screen it must show).
  bool wait_frames_advance(const std::string &window, int stream_w, int stream_h, int timeout_ms, int screen = 0);

  // Gives the window the focus and, once it holds it, types keys
  // ("ctrl+alt+shift+s") as the keyboard does (XTEST), not as events sent to
  // the window. False, with nothing typed, when the focus did not come.
  bool press_keys(const std::string &window, const std::string &keys);

  // Asks the window manager to close a window, as its close button does.
  void close_window(const std::string &window);
  // The window that has the focus ("" for none).
  std::string active_window();
  // Clicks the floating button (top centre), then in each menu level the
  // item on the given line of text (0 = the first item; separators do not
  // count): a submenu is opened by pointing at it, the last item is clicked.
  // False when a menu did not open or has fewer lines.
  bool button_menu_choose(const std::string &window, const std::vector<int> &lines);

  // The viewer's log (client.log in the temporary HOME's state folder).
  std::string client_log() const;

  std::unique_ptr<zz_test::TempHome> home;
  std::unique_ptr<zz_test::PacedAudioDevice> audio;
  std::unique_ptr<zz_test::ChildProcess> relay;
  std::vector<std::unique_ptr<HostRun>> hosts;
  std::unique_ptr<zz_test::ChildProcess> viewer;
  std::chrono::steady_clock::time_point viewer_started;
};

}  // namespace zz_accept

// The first statement of every acceptance test: reruns it in a network
// namespace of its own (within timeout_ms, scaled for slow builds) and there
// sets the harness up.
#define ZZ_ACCEPTANCE_BEGIN(timeout_ms)                                  \
  ZZ_IN_OWN_NETWORK_NAMESPACE(::zz_accept::scaled(timeout_ms));         \
  ASSERT_NO_FATAL_FAILURE(enter())
