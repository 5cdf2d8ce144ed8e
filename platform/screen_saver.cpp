// The screen saver suspension over the XScreenSaver extension.
#include "platform/screen_saver.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace platform {

ScreenSaverSuspend::ScreenSaverSuspend() {
  Display *d = XOpenDisplay(nullptr);
  if (!d) return;
  display_ = d;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // Suspending needs extension version 1.1 or later: a server reporting 1.0 fails the test,
  // active_ stays false, and only the display is kept.
  if (XScreenSaverQueryExtension(d, &event_base, &error_base) && XScreenSaverQueryVersion(d, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 1))) {
    XScreenSaverSuspend(d, True);
    XFlush(d);
    active_ = true;
  }
}

ScreenSaverSuspend::~ScreenSaverSuspend() {
  Display *d = static_cast<Display *>(display_);
  if (!d) return;
  // Closing the display would end the suspension anyway.
  if (active_) XScreenSaverSuspend(d, False);
  XCloseDisplay(d);
}

}  // namespace platform
