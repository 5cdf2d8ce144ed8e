// X display probe, kept apart: Xlib's macros clash with Qt's headers.
#include "media/playback/display_probe.h"

#include <X11/Xlib.h>

bool x_display_available() {
  Display *d = XOpenDisplay(nullptr);
  if (!d) return false;
  XCloseDisplay(d);
  return true;
}
