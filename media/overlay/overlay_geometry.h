// Where the overlay's text bar and button parts go, in client pixels, for a scale.
#pragma once

#include "media/overlay/overlay_button.h"

struct OverlayRectF {
  double left = 0, top = 0, right = 0, bottom = 0;
};

// The rounded bar behind a text whose layout is text_w x text_h DIPs, and the
// text's origin: bar from (8s, 8s) to (W + 24s, H + 18s), text at (16s, 13s).
struct OverlayBar {
  OverlayRectF bar;
  double radius = 0;
  double text_x = 0, text_y = 0;
};
OverlayBar overlay_bar(double text_w, double text_h, double scale);

// The button's circles; drawn only when `drawn` is set (visible and wider than 4).
struct OverlayButtonShape {
  bool drawn = false;
  double op = 0;                 // opacity clamped to 0..1
  double cx = 0, cy = 0, r = 0;  // disc centre and radius
  double s = 1;                  // stroke scale, at least 1
  bool ring = false;             // pulse ring shown
  double ring_radius = 0, ring_width = 0, ring_alpha = 0;
  double shadow_cy = 0, shadow_radius = 0;
  double disc_alpha = 0;
  double outline_radius = 0, outline_alpha = 0;
  double dot_radius = 0, dot_spacing = 0;
  OverlayRectF bounds;  // everything the button may touch
};
OverlayButtonShape overlay_button_shape(const OverlayButton &b, double scale);
