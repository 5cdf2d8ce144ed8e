// What a GUI test asks the X server about windows: found by title, placed,
// framed and captured, with xdotool acting as the user.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zz_test {

// Runs xdotool with args; its output with trailing blanks removed.
std::string xdotool(const std::vector<std::string> &args);

// The first window whose title matches the (extended regular expression)
// pattern, waiting up to timeout_ms; "" when none shows.
std::string find_window(const std::string &pattern, int timeout_ms, bool only_visible = true);

struct WindowBox {
  int x = 0, y = 0, w = 0, h = 0;  // the client area on the screen
};
WindowBox window_box(const std::string &id);

// The window manager's frame around a client: left, right, top, bottom.
std::vector<int> frame_extents(const std::string &id);

// A capture of a window's client area as 0xRRGGBB pixels.
struct Capture {
  int w = 0, h = 0;
  std::vector<uint32_t> rgb;
  bool empty() const { return rgb.empty(); }
  uint32_t at(int x, int y) const { return rgb[size_t(y) * size_t(w) + size_t(x)]; }
};
// Empty when the window is gone or not viewable.
Capture capture_window(const std::string &id);

// Share of pixels sampled on a 16-pixel grid from from_row down that are
// brighter than near-black.
double lit_share(const Capture &c, int from_row = 0);
// True once the window shows a picture (more than half of it lit below its top
// quarter, not black), polling up to timeout_ms.
bool shows_picture(const std::string &id, int timeout_ms);

// True when each channel of a and b differs by at most tolerance.
bool rgb_near(uint32_t a, uint32_t b, int tolerance);

}  // namespace zz_test

namespace zz_test {

// Moves the pointer to (x, y) of the window's client area and clicks button 1.
void click_in(const std::string &id, int x, int y);

// The window that has the input focus as the window manager sees it ("" none).
std::string active_window();

// Waits, on the server's focus and property events, until window holds the
// input focus: the window manager names it active (_NET_ACTIVE_WINDOW) and the
// server's input focus is it or a window inside it. False after timeout_ms.
bool wait_input_focus(const std::string &window, int timeout_ms);

// Asks the window manager to activate window, waits until it holds the input
// focus and then types keys (an xdotool chord such as "ctrl+alt+shift+q") once
// through XTEST, as the keyboard would. False, with nothing typed, when the
// focus did not come within timeout_ms.
bool press_keys_in_focus(const std::string &window, const std::string &keys, int timeout_ms);

// Pixels of the rectangle [x, x + w) x [y, y + h), clipped to the capture,
// whose colour is within tolerance of rgb.
int count_near(const Capture &c, int x, int y, int w, int h, uint32_t rgb, int tolerance);

}  // namespace zz_test
