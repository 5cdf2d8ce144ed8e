// Overlay geometry: the text bar's rectangle and the button's circles.
#include "media/overlay/overlay_geometry.h"

#include <algorithm>
#include <cmath>

OverlayBar overlay_bar(double text_w, double text_h, double s) {
  OverlayBar b;
  // Example at s = 2 with 100 x 20 text: the bar runs from (16, 16) to (148, 56), and the text
  // starts at (32, 26).
  b.bar = {8 * s, 8 * s, text_w + 24 * s, text_h + 18 * s};
  b.radius = 4 * s;
  b.text_x = 16 * s;
  b.text_y = 13 * s;
  return b;
}

OverlayButtonShape overlay_button_shape(const OverlayButton &b, double scale) {
  OverlayButtonShape o;
  const int width = b.right - b.left;
  if (!b.visible || width <= 4) return o;
  o.drawn = true;
  o.op = std::clamp(static_cast<double>(b.opacity), 0.0, 1.0);
  o.cx = (b.left + b.right) / 2.0;
  o.cy = (b.top + b.bottom) / 2.0;
  // The radius is 5/12 of the width, so a 24-pixel button gets r = 10.
  o.r = width * 0.8333333 / 2;
  o.s = std::max(1.0, scale);
  if (b.pulse >= 0) {
    const double p = std::min(static_cast<double>(b.pulse), 1.0);
    o.ring = true;
    o.ring_alpha = (1 - p) * 0.85;
    // As p goes from 0 to 1, the ring grows from r + 2s to 1.55r + 2s, its alpha fades from 0.85
    // to 0, and its width halves.
    o.ring_radius = 2 * o.s + o.r + 0.55 * p * o.r;
    o.ring_width = 2.5 * o.s * (1 - 0.5 * p);
  }
  o.shadow_cy = o.cy + 1.5 * o.s;
  o.shadow_radius = 1.22 * o.r;
  o.disc_alpha = (b.active ? 0.92 : 0.8) * o.op;
  o.outline_radius = o.r - 0.5 * o.s;
  o.outline_alpha = (b.pulse >= 0 ? 0.9 : 0.55) * o.op;
  o.dot_radius = 0.11 * o.r;
  o.dot_spacing = 0.36 * o.r;
  // Bounds cover the shadow (offset down 1.5s), the disc and any ring, plus 2 pixels of
  // antialiasing margin.
  double reach = std::max(o.shadow_radius + 1.5 * o.s, o.r);
  if (o.ring) reach = std::max(reach, o.ring_radius + o.ring_width / 2);
  reach += 2;  // antialiasing
  o.bounds = {o.cx - reach, o.cy - reach, o.cx + reach, o.cy + reach};
  return o;
}
