// Floating button arithmetic, free of windows so it is tested at any DPI.
#include "app/window/button_layout.h"

#include <algorithm>
#include <cmath>

namespace {

// Converts the button's stored position, two axes each in 0..10000, to and from a pixel square
// inside a client area, and derives the size, margin and snap distance from a DPI scale.
// axis_pixel and axis_pos map in opposite directions over the "free room" that is left once the
// button and both margins are taken off an axis. snap_axis works in pixels to judge nearness to an
// edge and answers in 0..10000 again. Glide, pulse and look are pure functions of elapsed time or
// flags, so the caller owns the clock and the state.
int32_t clamp_axis(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, 0, 10000)); }

// Pixel offset of one axis: centred without free room, else margin + share of it.
int axis_pixel(int32_t pos, int extent, const ButtonGeometry &g) {
  // Example: extent 200, size 48 and margin 4 give a free room of 144, so pos 5000 lands at 4 + 72
  // = 76.
  int free_room = extent - g.size - 2 * g.margin;
  // With no free room the button is centred, which goes negative when the extent is smaller than
  // the button.
  if (free_room < 1) return (extent - g.size) / 2;
  return g.margin + static_cast<int>(std::lround(static_cast<double>(std::clamp(pos, 0, 10000)) * free_room / 10000.0));
}

int32_t axis_pos(int pixel, int extent, const ButtonGeometry &g) {
  int free_room = extent - g.size - 2 * g.margin;
  // Mirrors the centring in axis_pixel: with no room any pixel reads as the middle.
  if (free_room <= 0) return 5000;
  // A drag past an edge gives values outside the range. Example: pixel 0 with margin 4 and room
  // 144 gives -278, which is clamped to 0.
  return clamp_axis(std::lround(static_cast<double>(pixel - g.margin) * 10000.0 / free_room));
}

// Snaps one axis: returns the new value (unchanged when no edge is near).
int32_t snap_axis(int32_t pos, int extent, const ButtonGeometry &g) {
  int lo = g.margin;
  int hi = extent - g.size - g.margin;
  // No room between the two edges leaves nothing to snap to.
  if (hi <= lo) return pos;
  int at = axis_pixel(pos, extent, g);
  int edge;
  // The low edge is tested first, so when both edges are within reach it wins.
  if (at - lo <= g.snap) {
    edge = lo;
  } else if (hi - at <= g.snap) {
    edge = hi;
  } else {
    return pos;
  }
  // Returning pos itself when the button already sits on the edge lets the caller see no change
  // and skip a glide.
  if (at == edge) return pos;
  // edge - lo is either 0 or hi - lo, so this gives exactly 0 or 10000.
  return clamp_axis(std::lround(static_cast<double>(edge - lo) * 10000.0 / (hi - lo)));
}

}  // namespace

double button_scale_for_dpi(unsigned dpi) { return dpi == 0 ? 1.0 : dpi / 96.0; }

ButtonGeometry button_geometry(double scale) {
  ButtonGeometry g;
  // A scale outside this range keeps the 96-DPI defaults. Example: 1.5 gives size 72, margin 6 and
  // snap 24.
  if (scale > 0.25 && scale < 16.0) {
    g.size = static_cast<int>(std::lround(kButtonSize96 * scale));
    g.margin = static_cast<int>(std::lround(kButtonMargin96 * scale));
    g.snap = static_cast<int>(std::lround(kButtonSnap96 * scale));
  }
  return g;
}

ButtonRect button_rect_at(ButtonPos pos, int width, int height, const ButtonGeometry &g) {
  ButtonRect r;
  r.left = axis_pixel(pos.x, width, g);
  r.top = axis_pixel(pos.y, height, g);
  r.right = r.left + g.size;
  r.bottom = r.top + g.size;
  return r;
}

ButtonPos button_pos_from_pixels(int left, int top, int width, int height, const ButtonGeometry &g) {
  return ButtonPos{axis_pos(left, width, g), axis_pos(top, height, g)};
}

ButtonPos button_snap(ButtonPos pos, int client_width, int client_height, double scale) {
  ButtonGeometry g = button_geometry(scale);
  return ButtonPos{snap_axis(pos.x, client_width, g), snap_axis(pos.y, client_height, g)};
}

ButtonPos button_glide_at(ButtonPos from, ButtonPos to, int64_t elapsed_ms, bool *done) {
  // The glide is measured against kButtonGlideMs, so t reaches 1 at 140 ms.
  double t = static_cast<double>(elapsed_ms) / kButtonGlideMs;
  if (t >= 1.0) {
    *done = true;
    return to;
  }
  *done = false;
  // Cubic ease-out: t = 0.5 gives e = 0.875. A negative elapsed time counts as 0, so e is 0 and
  // the start is returned.
  double e = 1.0 - std::pow(1.0 - std::max(t, 0.0), 3.0);
  if (e <= 0) return from;
  auto step = [e](int32_t a, int32_t b) {
    return static_cast<int32_t>(a + std::lround(static_cast<double>(b - a) * e));
  };
  return ButtonPos{step(from.x, to.x), step(from.y, to.y)};
}

double button_pulse_phase(int64_t elapsed_ms) {
  // The phase wraps each second, so the 2000 ms pulse runs two cycles. Example: 1250 ms gives
  // 0.25.
  if (elapsed_ms < 0 || elapsed_ms >= kButtonPulseMs) return -1.0;
  double e = elapsed_ms / 1000.0;
  return e - std::floor(e);
}

ButtonPos button_clamp(ButtonPos pos) { return ButtonPos{clamp_axis(pos.x), clamp_axis(pos.y)}; }

ButtonLook button_look(bool pressed, bool relative_mode, bool menu_open, bool dragging, bool pulsing, bool hovered) {
  // A pressed button looks active; it drops to 0.6 only in relative mode with the menu closed.
  if (pressed) return {true, (!relative_mode || menu_open) ? 1.0 : 0.6};
  if (menu_open) return {true, 1.0};
  if (dragging || pulsing || hovered) return {false, relative_mode ? 0.6 : 1.0};
  // The idle button is 0.7, or 0.42 in relative mode.
  return {false, relative_mode ? 0.7 * 0.6 : 0.7};
}

int button_drag_threshold(int platform_value) { return platform_value < 1 ? 4 : platform_value; }
