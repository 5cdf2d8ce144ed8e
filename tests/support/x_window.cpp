// X server queries and captures for GUI tests.
#include "support/x_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/video_fixture.h"

namespace zz_test {

// xdotool's exit status is not checked; a failed run yields "".
std::string xdotool(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  run_program(argv, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// do/while searches at least once even with a zero timeout, then retries every 50 ms.
std::string find_window(const std::string &pattern, int timeout_ms, bool only_visible) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<std::string> args = {"search"};
  if (only_visible) args.push_back("--onlyvisible");
  args.insert(args.end(), {"--name", pattern});
  do {
    const std::string ids = xdotool(args);
    // xdotool prints one id per line; only the first is returned.
    if (!ids.empty()) return ids.substr(0, ids.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < end);
  return "";
}

// Scrapes xwininfo's text: atoi reads the number after each label, and a label that is absent
// gives -1.
WindowBox window_box(const std::string &id) {
  WindowBox g;
  std::string out;
  run_program({"xwininfo", "-id", id}, &out);
  auto field = [&](const char *name) {
    const size_t at = out.find(name);
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + strlen(name));
  };
  g.x = field("Absolute upper-left X:");
  g.y = field("Absolute upper-left Y:");
  g.w = field("Width:");
  g.h = field("Height:");
  return g;
}

// Parses the four numbers after '='; a window without the property has no '=', so all four stay 0,
// as does any field sscanf did not read.
std::vector<int> frame_extents(const std::string &id) {
  std::string out;
  run_program({"xprop", "-id", id, "_NET_FRAME_EXTENTS"}, &out);
  std::vector<int> v(4, 0);
  const size_t eq = out.find('=');
  if (eq != std::string::npos) sscanf(out.c_str() + eq + 1, "%d, %d, %d, %d", &v[0], &v[1], &v[2], &v[3]);
  return v;
}

Capture capture_window(const std::string &id) {
  Capture c;
  Display *d = XOpenDisplay(nullptr);
  if (!d) return c;
  // The id is the decimal form that xdotool prints.
  const Window w = std::strtoul(id.c_str(), nullptr, 10);
  XWindowAttributes a{};
  // Only a mapped, viewable window with a non-zero size is read, since XGetImage of anything else
  // fails.
  if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable && a.width > 0 && a.height > 0) {
    if (XImage *img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap)) {
      c.w = a.width;
      c.h = a.height;
      c.rgb.resize(size_t(c.w) * size_t(c.h));
      // Each pixel keeps only its low 24 bits.
      for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) c.rgb[size_t(y) * size_t(c.w) + size_t(x)] = XGetPixel(img, x, y) & 0xFFFFFF;
      XDestroyImage(img);
    }
  }
  XCloseDisplay(d);
  return c;
}

// Samples every 16th pixel of every 16th row. The whole packed value is compared, so 0x20FFFF
// counts as lit while 0x1FFFFF does not.
double lit_share(const Capture &c, int from_row) {
  int lit = 0, all = 0;
  for (int y = from_row; y < c.h; y += 16)
    for (int x = 0; x < c.w; x += 16, ++all)
      if (c.at(x, y) > 0x202020) ++lit;
  // An empty capture, or from_row past the bottom, gives 0.
  return all ? double(lit) / all : 0;
}

bool shows_picture(const std::string &id, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const Capture shot = capture_window(id);
    // The top quarter is skipped, and a capture of a gone window counts as not showing.
    if (!shot.empty() && lit_share(shot, shot.h / 4) > 0.5) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Compares channel by channel: 0x102030 against 0x122030 passes with tolerance 2 and fails with 1.
bool rgb_near(uint32_t a, uint32_t b, int tolerance) {
  for (int shift : {16, 8, 0})
    if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > tolerance) return false;
  return true;
}

}  // namespace zz_test

namespace zz_test {

// The coordinates are relative to the window, because of --window.
void click_in(const std::string &id, int x, int y) {
  xdotool({"mousemove", "--window", id, std::to_string(x), std::to_string(y), "click", "1"});
}

std::string active_window() { return xdotool({"getactivewindow"}); }

namespace {

// True when the window manager names w active and the input focus is w or
// lies inside it.
bool holds_focus(Display *d, Window w) {
  const Window root = DefaultRootWindow(d);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *data = nullptr;
  Window active = None;
  // Reads one 32-bit item of _NET_ACTIVE_WINDOW from the root; a wrong type, format or count
  // leaves active None, which counts as not held.
  if (XGetWindowProperty(d, root, XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0, 1, False, XA_WINDOW, &type,
                         &format, &count, &after, &data) == Success &&
      data) {
    if (type == XA_WINDOW && format == 32 && count == 1) active = *reinterpret_cast<Window *>(data);
    XFree(data);
  }
  if (active != w) return false;
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  // Up from the focus window: w itself or one of its ancestors.
  while (focus != None && focus != PointerRoot && focus != root) {
    if (focus == w) return true;
    Window r = None, parent = None, *children = nullptr;
    unsigned n = 0;
    // A failed query, for example on a window destroyed meanwhile, ends the walk as not held.
    if (!XQueryTree(d, focus, &r, &parent, &children, &n)) return false;
    if (children) XFree(children);
    focus = parent;
  }
  return false;
}

// Returning 0 keeps Xlib's default handler, which ends the process, from running on BadWindow
// errors.
int ignore_x_error(Display *, XErrorEvent *) { return 0; }  // a window gone meanwhile

}  // namespace

bool wait_input_focus(const std::string &window, int timeout_ms) {
  Display *d = XOpenDisplay(nullptr);
  if (!d) return false;
  const Window w = std::strtoul(window.c_str(), nullptr, 10);
  // The handler is process-wide, so it is put back only after the final XSync has flushed this
  // connection's errors.
  XErrorHandler old = XSetErrorHandler(ignore_x_error);
  // Events first, then the look, so no change falls between the two.
  XSelectInput(d, DefaultRootWindow(d), PropertyChangeMask);
  XSelectInput(d, w, FocusChangeMask);
  // XSync makes both selections take effect on the server before the first check.
  XSync(d, False);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool held = holds_focus(d, w);
  while (!held) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (XPending(d) == 0) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      // A timeout falls through to the time check at the top of the loop.
      if (poll(&p, 1, int(left.count())) <= 0) continue;  // timed out (ends the loop) or interrupted
    }
    // The events themselves are discarded; they only wake the loop to check the focus again.
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
    }
    held = holds_focus(d, w);
  }
  XSync(d, False);
  XSetErrorHandler(old);
  XCloseDisplay(d);
  return held;
}

// The activation is only a request; keys are sent only after the focus is confirmed.
bool press_keys_in_focus(const std::string &window, const std::string &keys, int timeout_ms) {
  xdotool({"windowactivate", window});
  if (!wait_input_focus(window, timeout_ms)) return false;
  xdotool({"key", "--clearmodifiers", keys});
  return true;
}

// The bounds are clipped, so x = -5 with w = 10 scans columns 0 to 4, and a rectangle wholly
// outside the capture gives 0.
int count_near(const Capture &c, int x, int y, int w, int h, uint32_t rgb, int tolerance) {
  int n = 0;
  for (int j = std::max(y, 0); j < std::min(y + h, c.h); ++j)
    for (int i = std::max(x, 0); i < std::min(x + w, c.w); ++i)
      if (rgb_near(c.at(i, j), rgb, tolerance)) ++n;
  return n;
}

}  // namespace zz_test
