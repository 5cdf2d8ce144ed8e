// XFixes read-back of the server's current cursor.
#include "support/x_cursor.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>

namespace zz_test {

// Each call opens and closes its own display connection; every field stays zero when the display
// or XFixes is missing.
ServerCursor server_cursor() {
  ServerCursor c;
  Display *dpy = XOpenDisplay(nullptr);
  if (!dpy) return c;
  int event_base = 0, error_base = 0;
  if (XFixesQueryExtension(dpy, &event_base, &error_base)) {
    if (XFixesCursorImage *img = XFixesGetCursorImage(dpy)) {
      c.width = img->width;
      c.height = img->height;
      c.hot_x = img->xhot;
      c.hot_y = img->yhot;
      c.serial = img->cursor_serial;
      // Xlib hands the pixels over as longs, one 32-bit pixel in each.
      c.argb.reserve(size_t(img->width) * img->height);
      // Only the low 32 bits of each long are kept, which is where the pixel lies.
      for (size_t i = 0; i < size_t(img->width) * img->height; ++i) c.argb.push_back(uint32_t(img->pixels[i]));
      XFree(img);
    }
  }
  XCloseDisplay(dpy);
  return c;
}

// Each colour is divided by alpha with rounding and capped at 255: 0x80404040 has a = 128 and v =
// 64, giving (64 * 255 + 64) / 128 = 128.
void unpremultiply(uint32_t argb, uint8_t bgra[4]) {
  const uint32_t a = argb >> 24;
  bgra[3] = uint8_t(a);
  for (int i = 0; i < 3; ++i) {
    // Shift 0 is blue, so i walks B, G, R in output order.
    const uint32_t v = (argb >> (8 * i)) & 0xFF;
    bgra[i] = a ? uint8_t(std::min<uint32_t>(255, (v * 255 + a / 2) / a)) : 0;
  }
}

}  // namespace zz_test
