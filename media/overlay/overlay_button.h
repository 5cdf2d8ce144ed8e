// The floating button as the video overlay draws it.
#pragma once

#include <cstdint>

struct OverlayButton {
  bool visible = false;
  int32_t left = 0, top = 0, right = 0, bottom = 0;  // button square in client pixels
  float opacity = 0.7f;  // multiplies disc, shadow, outline and dots; clamped to 0..1 when drawn
  bool active = false;   // pressed or menu open: the disc is drawn more opaque
  float pulse = -1.0f;   // pulse-ring phase 0..1; negative = no ring
  bool operator==(const OverlayButton &) const = default;
};
