// Detectable auto-repeat, XInput2 raw motion and the confining pointer grab.
#include "platform/x11_input.h"

#include <QGuiApplication>
#include <QSocketNotifier>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <algorithm>
#include <cmath>

namespace platform {
namespace {

// nativeInterface returns null off the X11 platform, so each caller then returns false or 0.
Display *app_display() {
  auto *x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->display() : nullptr;
}

}  // namespace

bool x11_enable_detectable_autorepeat() {
  Display *dpy = app_display();
  if (!dpy) return false;
  Bool supported = False;
  // supported reports whether the server can do it; the flush sends the request at once.
  XkbSetDetectableAutoRepeat(dpy, True, &supported);
  XFlush(dpy);
  return supported == True;
}

bool x11_confine_pointer(QWindow *window, bool on) {
  Display *dpy = app_display();
  if (!dpy) return false;
  if (!on) {
    // Releasing needs no window, since it ungrabs whatever grab this connection holds.
    XUngrabPointer(dpy, CurrentTime);
    XFlush(dpy);
    return true;
  }
  if (!window) return false;
  const auto w = static_cast<Window>(window->winId());
  const unsigned mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | EnterWindowMask | LeaveWindowMask;
  // With owner_events True, pointer events within the application still arrive as usual, while
  // confine_to w keeps the pointer inside the window.
  const int rc = XGrabPointer(dpy, w, True, mask, GrabModeAsync, GrabModeAsync, w, None, CurrentTime);
  XFlush(dpy);
  return rc == GrabSuccess;
}

int x11_group_keysyms(uint32_t first_keycode, uint32_t count, uint32_t *out, int max_groups) {
  if (count == 0 || max_groups <= 0) return 0;
  // out is zeroed before any later return, so on failure every slot reads 0.
  std::fill(out, out + static_cast<size_t>(max_groups) * count, 0u);
  Display *dpy = app_display();
  if (!dpy) return 0;
  // The whole symbol map in one round trip (the server refuses a range asked
  // into an empty description); Xlib's cached copy misses layout changes.
  XkbDescPtr xkb = XkbGetMap(dpy, XkbKeySymsMask, XkbUseCoreKbd);
  if (!xkb) return 0;
  int groups = 0;
  const uint32_t last = first_keycode + count - 1;
  // A range reaching outside the keymap leaves out all zeros and returns 0.
  if (xkb->map && first_keycode >= xkb->min_key_code && last <= xkb->max_key_code) {
    for (uint32_t i = 0; i < count; ++i) {
      const auto keycode = static_cast<KeyCode>(first_keycode + i);
      const int key_groups = std::min<int>(XkbKeyNumGroups(xkb, keycode), max_groups);
      groups = std::max(groups, key_groups);
      // Level 0 of group g lands at out[g * count + i]; with count 3, group 1 of the second key is
      // out[4].
      for (int g = 0; g < key_groups; ++g) out[g * count + i] = static_cast<uint32_t>(XkbKeySymEntry(xkb, keycode, 0, g));
    }
  }
  XkbFreeKeyboard(xkb, 0, True);
  return groups;
}

X11RawMotion::X11RawMotion(Callback callback, QObject *parent) : QObject(parent), callback_(std::move(callback)) {}

X11RawMotion::~X11RawMotion() { stop(); }

bool X11RawMotion::start() {
  // A second start while active does nothing and returns true.
  if (display_) return true;
  Display *app = app_display();
  // The separate connection to the same display keeps raw events out of Qt's queue.
  Display *dpy = XOpenDisplay(app ? DisplayString(app) : nullptr);
  if (!dpy) return false;
  int event = 0, error = 0;
  // 2.1 or later: raw events then arrive during grabs, ours included.
  int major = 2, minor = 2;
  if (!XQueryExtension(dpy, "XInputExtension", &xi_opcode_, &event, &error) ||
      XIQueryVersion(dpy, &major, &minor) != Success || (major == 2 && minor < 1)) {
    XCloseDisplay(dpy);
    return false;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawMotion);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
  XFlush(dpy);
  display_ = dpy;
  residue_x_ = residue_y_ = 0;
  // The notifier fires when the connection's socket has data, and drain then runs in the event
  // loop.
  notifier_ = new QSocketNotifier(ConnectionNumber(dpy), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { drain(); });
  return true;
}

void X11RawMotion::stop() {
  if (!display_) return;
  delete notifier_;
  notifier_ = nullptr;
  XCloseDisplay(display_);
  display_ = nullptr;
}

void X11RawMotion::drain() {
  // Looping until XPending is 0 also handles events Xlib has already read into its queue, which
  // would not wake the notifier again.
  while (display_ && XPending(display_) > 0) {
    XEvent ev;
    XNextEvent(display_, &ev);
    XGenericEventCookie *cookie = &ev.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != xi_opcode_ || !XGetEventData(display_, cookie)) continue;
    if (cookie->evtype == XI_RawMotion) {
      const auto *raw = static_cast<const XIRawEvent *>(cookie->data);
      double d[2] = {0, 0};
      const double *value = raw->raw_values;
      // raw_values holds only the axes whose mask bit is set, so value advances only for those;
      // axis 0 is x and axis 1 is y.
      for (int axis = 0; axis < 2 && axis < raw->valuators.mask_len * 8; ++axis) {
        if (XIMaskIsSet(raw->valuators.mask, axis)) d[axis] = *value++;
      }
      // Devices may report fractions; whole device units go out, the rest waits.
      residue_x_ += d[0];
      residue_y_ += d[1];
      // trunc rounds toward zero: a residue of 1.7 sends 1 and keeps 0.7, while -0.4 sends
      // nothing.
      const double whole_x = std::trunc(residue_x_), whole_y = std::trunc(residue_y_);
      residue_x_ -= whole_x;
      residue_y_ -= whole_y;
      if ((whole_x != 0 || whole_y != 0) && callback_) {
        callback_(static_cast<int32_t>(whole_x), static_cast<int32_t>(whole_y));
      }
    }
    // This is reached only after XGetEventData succeeded, since every other case continues above.
    XFreeEventData(display_, cookie);
  }
}

}  // namespace platform
