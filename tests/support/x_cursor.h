// The X server's current cursor as XFixes reports it, for checks that a
// window shows the cursor it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zz_test {

struct ServerCursor {
  int width = 0, height = 0, hot_x = 0, hot_y = 0;
  unsigned long serial = 0;
  std::vector<uint32_t> argb;  // premultiplied, row by row
  bool empty() const { return argb.empty(); }
  uint32_t at(int x, int y) const { return argb[size_t(y) * size_t(width) + size_t(x)]; }
};

// The cursor the pointer shows now; empty without a display or XFixes.
ServerCursor server_cursor();

// A premultiplied ARGB pixel as straight B, G, R, A bytes (colour 0 where
// alpha is 0).
void unpremultiply(uint32_t argb, uint8_t bgra[4]);

}  // namespace zz_test
