// A host cursor shape as one straight-alpha BGRA image, and the resampler that
// turns it into a cursor of another size.
#pragma once

#include <cstdint>
#include <vector>

inline constexpr int kCursorSideMax = 1024;  // longest side of a host shape and of a made cursor

struct CursorImage {
  uint32_t id = 0;  // shape id, never 0 once assembled
  int32_t width = 0, height = 0;
  int32_t hot_x = 0, hot_y = 0;  // inside the image
  std::vector<uint8_t> pixels;   // width * height * 4 bytes, BGRA, rows top-down, straight alpha
};

// Resamples a straight-alpha BGRA image to dst_w x dst_h. Colours are averaged
// premultiplied, so transparent neighbours leave no dark fringe: a box average
// when shrinking by 2 or more in either direction, bilinear otherwise. A pixel
// whose averaged alpha is below 0.5 becomes transparent black. Equal sizes give
// an identical copy. Empty when src is null or any size is 0 or less. Pure.
std::vector<uint8_t> cursor_scale_bgra(const uint8_t *src, int src_w, int src_h, int dst_w, int dst_h);
