// The acceptance harness: namespaces, HOME, audio device, relay, host and viewer.
#include "acceptance/acceptance_harness.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <tesk.h>

#include "system/keystore.h"

#include <X11/Xlib.h>  // last: its macros (None, Status) stay out of the headers above

namespace zz_accept {

using zz_test::ChildProcess;

int slowdown() {
  if (const char *env = getenv("ZZ_ACCEPTANCE_SLOWDOWN")) {
    const int v = atoi(env);
    if (v >= 1 && v <= 20) return v;
  }
  return ZZ_ACCEPTANCE_SLOWDOWN;
}

bool wait_until(const std::function<bool()> &cond, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ------------------------------------------------------------- host output

namespace {

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
  return out;
}

bool starts_with_word(const std::string &line, const std::string &word) {
  return line == word || line.rfind(word + " ", 0) == 0;
}

}  // namespace

std::vector<std::string> HostRun::lines(const std::string &word) {
  std::vector<std::string> out;
  for (auto &l : split_lines(zz_test::read_all(out_path)))
    if (starts_with_word(l, word)) out.push_back(l);
  return out;
}

bool HostRun::wait_line(const std::string &word, int timeout_ms, std::string *line) {
  bool found = false;
  wait_until(
      [&] {
        const std::vector<std::string> all = split_lines(zz_test::read_all(out_path));
        for (size_t i = 0; i < all.size(); ++i) {
          if (taken.count(i) || !starts_with_word(all[i], word)) continue;
          taken.insert(i);
          if (line) *line = all[i];
          found = true;
          return true;
        }
        return false;
      },
      timeout_ms);
  return found;
}

// ------------------------------------------------------------- pictures

PictureRect picture_rect(int client_w, int client_h, int stream_w, int stream_h) {
  PictureRect r;
  if (client_w <= 0 || client_h <= 0 || stream_w <= 0 || stream_h <= 0) return r;
  const double scale = std::min(double(client_w) / stream_w, double(client_h) / stream_h);
  r.w = stream_w * scale;
  r.h = stream_h * scale;
  r.x = (client_w - r.w) / 2;
  r.y = (client_h - r.h) / 2;
  return r;
}

PatternMarks read_pattern(const zz_test::Capture &shot, int stream_w, int stream_h) {
  // The marks: 16x16 blocks from the top left, row by row, white for a set
  // bit: 32 bits of frame number, then 4 of screen. Each block is read a
  // quarter of its height from its top, clear of the statistics bar.
  constexpr int kBlock = 16, kBits = 36;
  PatternMarks m;
  if (shot.empty() || stream_w < 20 * kBlock) return m;
  const PictureRect r = picture_rect(shot.w, shot.h, stream_w, stream_h);
  const double s = r.w / stream_w;
  const int per_row = stream_w / kBlock;
  // Below the marks the gradient never goes black: a window still black (no
  // picture yet) has no marks to read, not frame 0.
  const int below = ((kBits + per_row - 1) / per_row) * kBlock + 4;
  int samples = 0, lit = 0;
  for (int sy = below; sy < stream_h; sy += 16)
    for (int sx = 0; sx < stream_w; sx += 16) {
      const int x = int(r.x + sx * s), y = int(r.y + sy * s);
      if (x < 0 || y < 0 || x >= shot.w || y >= shot.h) continue;
      const uint32_t p = shot.at(x, y);
      ++samples;
      if (std::max({(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF}) > 24) ++lit;
    }
  if (samples == 0 || lit * 10 < samples * 9) return m;
  for (int bit = 0; bit < kBits; ++bit) {
    const double sx = (bit % per_row) * kBlock + kBlock / 2.0, sy = (bit / per_row) * kBlock + kBlock / 4.0;
    const int x = int(r.x + sx * s), y = int(r.y + sy * s);
    if (x < 0 || y < 0 || x >= shot.w || y >= shot.h) return m;
    const uint32_t p = shot.at(x, y);
    const int luma = (int((p >> 16) & 0xFF) + int((p >> 8) & 0xFF) + int(p & 0xFF)) / 3;
    // Anything between black and white is no mark: the picture is not there.
    if (luma > 48 && luma < 190) return m;
    if (luma < 128) continue;
    if (bit < 32) m.frame |= 1u << bit;
    else m.screen = uint8_t(m.screen | (1u << (bit - 32)));
  }
  m.ok = true;
  return m;
}

std::vector<FrameTrace> parse_frame_traces(const std::string &log) {
  std::vector<FrameTrace> out;
  for (const auto &l : split_lines(log)) {
    const size_t at = l.find("net: frame ");
    if (at == std::string::npos) continue;
    FrameTrace t;
    unsigned long long lat = 0, shown = 0;
    unsigned f = 0;
    if (sscanf(l.c_str() + at, "net: frame %u shown %llu us after capture, at %llu", &f, &lat, &shown) != 3) continue;
    t.frame = f;
    t.latency_us = lat;
    t.shown_us = shown;
    out.push_back(t);
  }
  return out;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double pos = p / 100.0 * double(values.size() - 1);
  const size_t lo = size_t(std::floor(pos)), hi = size_t(std::ceil(pos));
  return values[lo] + (values[hi] - values[lo]) * (pos - double(lo));
}

void report_figure(const std::string &name, const std::string &line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
  mkdir(ZZ_FIGURES_DIR, 0755);
  std::ofstream(std::string(ZZ_FIGURES_DIR) + "/" + name + ".txt", std::ios::trunc) << line << "\n";
}

uint64_t process_cpu_us(pid_t pid) {
  const std::string stat = zz_test::read_all("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream in(stat.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the command: state is 3; utime 14 and stime 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = strtoull(field.c_str(), nullptr, 10);
  }
  const long hz = sysconf(_SC_CLK_TCK);
  return (utime + stime) * 1000000ull / uint64_t(hz > 0 ? hz : 100);
}

// ------------------------------------------------------------- fixture

namespace {
// A window that went between finding and capturing it is no reason to end the test.
int ignore_x_errors(Display *, XErrorEvent *) { return 0; }
}  // namespace

void Acceptance::enter() {
  XSetErrorHandler(ignore_x_errors);
  ASSERT_TRUE(zz_test::only_loopback()) << "not in a network namespace of this test's own";
  ASSERT_TRUE(zz_test::loopback_up({std::string(kRelayAddress) + "/24", std::string(kHostAddress) + "/24",
                                    "192.0.2.1/24"}));
  home = std::make_unique<zz_test::TempHome>();
  unsetenv("XDG_RUNTIME_DIR");  // the single-instance lock lives in the test's HOME too
  audio = std::make_unique<zz_test::PacedAudioDevice>();
  audio->install();  // every program started from here plays into it
}

void Acceptance::TearDown() {
  const bool failed = HasFailure();
  if (viewer) viewer->stop();
  for (auto &h : hosts) {
    if (h->proc) h->proc->stop();
    if (failed) {
      // The host's last lines, without the per-frame ones.
      std::vector<std::string> keep;
      for (auto &l : split_lines(zz_test::read_all(h->out_path)))
        if (l.rfind("au ", 0) != 0) keep.push_back(l);
      const size_t from = keep.size() > 60 ? keep.size() - 60 : 0;
      for (size_t i = from; i < keep.size(); ++i) printf("host| %s\n", keep[i].c_str());
    }
    unlink(h->out_path.c_str());
  }
  if (relay) relay->stop();
  if (failed && home) {
    const std::vector<std::string> log = split_lines(client_log());
    std::vector<std::string> keep;
    for (auto &l : log)
      if (l.find("net: frame ") == std::string::npos) keep.push_back(l);
    const size_t from = keep.size() > 80 ? keep.size() - 80 : 0;
    for (size_t i = from; i < keep.size(); ++i) printf("client.log| %s\n", keep[i].c_str());
  }
  hosts.clear();
  viewer.reset();
  relay.reset();
  audio.reset();
  home.reset();
}

void Acceptance::start_relay() {
  relay = std::make_unique<ChildProcess>(std::vector<std::string>{
      ZZ_TEST_RELAY, std::string(kRelayAddress) + ":" + std::to_string(kRelayPort), "--key", kRelayNetworkKey,
      "--seconds", std::to_string(scaled(300))});
  ASSERT_TRUE(relay->started());
  ASSERT_TRUE(relay->wait_line("test_relay", scaled(10000))) << "the test relay did not start";
}

std::string Acceptance::relay_link() const {
  return std::string("zavizuviru-relay://") + kRelayAddress + ":" + std::to_string(kRelayPort) + "#" +
         kRelayNetworkKey;
}

void Acceptance::viewer_uses_test_relay() {
  // The key store seals the list with the user's key: written through the
  // store itself, with HOME pointing at the test's.
  keystore::resetHostStoreForTests();
  ASSERT_TRUE(keystore::configureHostStore(keystore::HostStoreScope::User, nullptr));
  tesk_relay_config list{};
  ASSERT_GE(tesk_relay_config_add_link(&list, relay_link().c_str()), 0);
  ASSERT_TRUE(keystore::save_relays(list));
  tesk_secure_wipe(&list, sizeof list);
  keystore::resetHostStoreForTests();
}

HostRun &Acceptance::start_host(const std::vector<std::string> &extra) {
  auto run = std::make_unique<HostRun>();
  run->out_path = home->root() + "/../zz-accept-host-" + std::to_string(getpid()) + "-" +
                  std::to_string(hosts.size()) + ".txt";
  std::vector<std::string> argv = {"/bin/sh", "-c", "out=$1; shift; exec \"$@\" >\"$out\"", "sh", run->out_path,
                                   ZZ_TEST_HOST, "--bind", kHostAddress, "--port", "0", "--max-seconds",
                                   std::to_string(scaled(300))};
  argv.insert(argv.end(), extra.begin(), extra.end());
  run->proc = std::make_unique<ChildProcess>(argv);
  HostRun &h = *run;
  hosts.push_back(std::move(run));
  EXPECT_TRUE(h.proc->started());
  std::string line;
  if (!h.wait_line("host", scaled(15000), &line)) {
    ADD_FAILURE() << "the test host did not start";
    return h;
  }
  h.fields = zz_test::line_fields(line);
  const bool pin = std::find(extra.begin(), extra.end(), "--pin-pairing") != extra.end();
  if (pin && h.wait_line("pin", scaled(5000), &line)) h.pin = zz_test::line_fields(line)["value"];
  if (pin) {
    EXPECT_EQ(h.pin.size(), 6u) << "no PIN from the test host";
  }
  // A host given a relay is found through it only once it registered there.
  if (std::find(extra.begin(), extra.end(), "--relay") != extra.end()) {
    EXPECT_TRUE(h.wait_line("event type=8", scaled(15000))) << "the test host did not register with the relay";
  }
  return h;
}

ChildProcess &Acceptance::start_viewer(const std::vector<std::string> &args, const std::vector<std::string> &env) {
  std::vector<std::string> argv = {ZZ_VIEWER_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!env.empty()) {
    std::vector<std::string> with_env = {"/usr/bin/env"};
    with_env.insert(with_env.end(), env.begin(), env.end());
    with_env.insert(with_env.end(), argv.begin(), argv.end());
    argv.swap(with_env);
  }
  viewer_started = std::chrono::steady_clock::now();
  viewer = std::make_unique<ChildProcess>(argv);
  EXPECT_TRUE(viewer->started());
  return *viewer;
}

int Acceptance::quit_viewer(const std::string &window) {
  if (!viewer) return -1;
  int rc = -1;
  // One press once the window holds the focus: one the viewer lets pass is a
  // failure, not a reason to press again.
  if (!window.empty() && press_keys(window, "ctrl+alt+shift+q")) rc = viewer->wait_exit(scaled(60000));
  if (rc < 0) viewer->stop();
  return rc;
}

std::string Acceptance::main_window(const std::string &rest, int timeout_ms) {
  return zz_test::find_window(std::string("^ZaviZuviru") + kDash + rest, timeout_ms);
}

std::string Acceptance::title_of(const std::string &window) { return zz_test::xdotool({"getwindowname", window}); }

bool Acceptance::wait_title(const std::string &window, const std::string &pattern, int timeout_ms,
                            std::string *last) {
  const std::regex re(pattern, std::regex::extended);
  std::string title;
  const bool ok = wait_until(
      [&] {
        title = title_of(window);
        return std::regex_search(title, re);
      },
      timeout_ms);
  if (last) *last = title;
  return ok;
}

PatternMarks Acceptance::wait_pattern(const std::string &window, int stream_w, int stream_h, int timeout_ms,
                                      zz_test::Capture *shot) {
  PatternMarks m;
  wait_until(
      [&] {
        zz_test::Capture c = zz_test::capture_window(window);
        m = read_pattern(c, stream_w, stream_h);
        if (m.ok && shot) *shot = std::move(c);
        return m.ok;
      },
      timeout_ms);
  return m;
}

bool Acceptance::wait_frames_advance(const std::string &window, int stream_w, int stream_h, int timeout_ms,
                                     int screen) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  PatternMarks first;
  const bool seen = wait_until(
      [&] {
        first = read_pattern(zz_test::capture_window(window), stream_w, stream_h);
        return first.ok && first.screen == screen;
      },
      timeout_ms);
  if (!seen) return false;
  auto left_ms = [&] {
    return std::max(1000, int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count()));
  };
  // The first read may be the last picture of a stream that has just ended:
  // a new stream numbers its frames from 0 again. So the picture must change,
  // and then move on from what it changed to.
  PatternMarks next;
  if (!wait_until(
          [&] {
            next = read_pattern(zz_test::capture_window(window), stream_w, stream_h);
            return next.ok && next.screen == screen && next.frame != first.frame;
          },
          left_ms()))
    return false;
  return wait_until(
      [&] {
        const PatternMarks m = read_pattern(zz_test::capture_window(window), stream_w, stream_h);
        return m.ok && m.screen == screen && m.frame > next.frame;
      },
      left_ms());
}

void Acceptance::close_window(const std::string &window) {
  Display *d = XOpenDisplay(nullptr);
  if (!d) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = Window(strtoul(window.c_str(), nullptr, 10));
  e.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = CurrentTime;
  e.xclient.data.l[1] = 2;  // a pager or taskbar asks: the user's own action
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d);
  XCloseDisplay(d);
}

bool Acceptance::press_keys(const std::string &window, const std::string &keys) {
  if (zz_test::press_keys_in_focus(window, keys, scaled(30000))) return true;
  printf("window %s did not get the input focus for %s\n", window.c_str(), keys.c_str());
  return false;
}

std::string Acceptance::active_window() { return zz_test::xdotool({"getactivewindow"}); }

namespace {

struct ScreenBox {
  Window id = 0;
  int x = 0, y = 0, w = 0, h = 0;
};

// The popup menus on the screen: mapped override-redirect top-level windows.
std::vector<ScreenBox> popup_menus() {
  std::vector<ScreenBox> out;
  Display *d = XOpenDisplay(nullptr);
  if (!d) return out;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(d, children[i], &a)) continue;
      if (!a.override_redirect || a.map_state != IsViewable || a.width < 60 || a.height < 30) continue;
      out.push_back({children[i], a.x, a.y, a.width, a.height});
    }
    XFree(children);
  }
  XCloseDisplay(d);
  return out;
}

// The vertical centres of a menu's lines of text: rows with pixels far from
// the row's own background (plain or highlighted) between the check-mark
// column and the middle, grouped; a mnemonic's underline joins its line.
std::vector<int> text_lines(const zz_test::Capture &menu) {
  auto distance = [](uint32_t a, uint32_t b) {
    int d = 0;
    for (int sh : {16, 8, 0}) d += std::abs(int((a >> sh) & 0xFF) - int((b >> sh) & 0xFF));
    return d;
  };
  std::vector<std::pair<int, int>> runs;  // first and last row of each run of text rows
  for (int y = 0; y < menu.h; ++y) {
    const uint32_t bg = menu.at(3, y);
    bool text = false;
    for (int x = 24; x < menu.w / 2 && !text; ++x) text = distance(menu.at(x, y), bg) > 240;
    if (!text) continue;
    if (!runs.empty() && y - runs.back().second <= 4) runs.back().second = y;
    else runs.emplace_back(y, y);
  }
  std::vector<int> centres;
  for (auto &r : runs) centres.push_back((r.first + r.second) / 2);
  return centres;
}

}  // namespace

bool Acceptance::button_menu_choose(const std::string &window, const std::vector<int> &lines) {
  const zz_test::WindowBox box = zz_test::window_box(window);
  zz_test::xdotool({"windowactivate", "--sync", window});
  // The button's home is the top centre, 48 pixels square 4 from the edge (at 96 DPI).
  zz_test::xdotool({"mousemove", "--window", window, std::to_string(box.w / 2), "28"});
  zz_test::xdotool({"click", "1"});
  std::vector<Window> seen;
  for (size_t level = 0; level < lines.size(); ++level) {
    ScreenBox menu;
    std::vector<int> rows;
    // The newest menu, once it is drawn with enough lines.
    const bool shown = wait_until(
        [&] {
          for (const ScreenBox &b : popup_menus()) {
            if (std::find(seen.begin(), seen.end(), b.id) != seen.end()) continue;
            rows = text_lines(zz_test::capture_window(std::to_string(b.id)));
            if (int(rows.size()) > lines[level]) {
              menu = b;
              return true;
            }
          }
          return false;
        },
        scaled(5000));
    if (!shown) return false;
    seen.push_back(menu.id);
    const std::string x = std::to_string(menu.x + 40), y = std::to_string(menu.y + rows[size_t(lines[level])]);
    zz_test::xdotool({"mousemove", x, y});
    if (level + 1 == lines.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the item highlights under the pointer
      zz_test::xdotool({"click", "1"});
    }
  }
  return true;
}

std::string Acceptance::client_log() const {
  return home ? zz_test::read_all(home->state_dir() + "/client.log") : std::string();
}

}  // namespace zz_accept
