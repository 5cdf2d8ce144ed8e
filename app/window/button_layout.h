// Floating button arithmetic: size at a DPI, position to pixels, drag, snap, glide, pulse and look.
#pragma once

#include <cstdint>

#include "app/config/settings.h"  // ButtonPos

inline constexpr int kButtonSize96 = 48;
inline constexpr int kButtonMargin96 = 4;
inline constexpr int kButtonSnap96 = 16;
inline constexpr int kButtonGlideMs = 140;
inline constexpr int kButtonPulseMs = 2000;
inline constexpr int kButtonTimerMs = 15;
inline constexpr ButtonPos kButtonHome{5000, 0};

struct ButtonGeometry {
  int size = kButtonSize96;
  int margin = kButtonMargin96;
  int snap = kButtonSnap96;
};

// DPI / 96, or 1 for a DPI of 0.
double button_scale_for_dpi(unsigned dpi);
// Size, margin and snap distance at a scale; the 96-DPI values outside 0.25 < s < 16.
ButtonGeometry button_geometry(double scale);

struct ButtonRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  bool operator==(const ButtonRect &) const = default;
};
// The button's square in a client area of width x height; centred on an axis
// without free room.
ButtonRect button_rect_at(ButtonPos pos, int width, int height, const ButtonGeometry &g);

// The position for a dragged button whose left/top pixel is (left, top).
ButtonPos button_pos_from_pixels(int left, int top, int width, int height, const ButtonGeometry &g);

// Where a dropped button ends: 0 or 10000 on an axis whose edge is within the
// snap distance (left over right, top over bottom); unchanged otherwise.
ButtonPos button_snap(ButtonPos pos, int client_width, int client_height, double scale);

// The glide's position elapsed_ms after it started; *done once it is over.
ButtonPos button_glide_at(ButtonPos from, ButtonPos to, int64_t elapsed_ms, bool *done);

// Pulse phase 0..1 elapsed_ms after the pulse started, or -1 once it is over.
double button_pulse_phase(int64_t elapsed_ms);

// Clamps each axis to 0..10000.
ButtonPos button_clamp(ButtonPos pos);

// What the overlay is told: active flag and opacity for the button's state.
struct ButtonLook {
  bool active = false;
  double opacity = 0.7;
};
ButtonLook button_look(bool pressed, bool relative_mode, bool menu_open, bool dragging, bool pulsing, bool hovered);

// The drag threshold in pixels: the platform's value, 4 when that is below 1.
int button_drag_threshold(int platform_value);
