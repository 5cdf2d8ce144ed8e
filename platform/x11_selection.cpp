// Reading the CLIPBOARD selection with Xlib on a private connection: the
// conversion request, then the property whole or chunk by chunk (INCR).
#include "platform/x11_selection.h"

#include <poll.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <cstring>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// The property the owner writes the item into, on our own window.
constexpr const char *kProperty = "ZZ_SELECTION";

struct DisplayCloser {
  void operator()(Display *d) const { XCloseDisplay(d); }
};

// Takes events until one matches pred (true, in *ev) or deadline passes (false).
template <class Pred>
bool wait_event(Display *d, Clock::time_point deadline, XEvent *ev, Pred pred) {
  for (;;) {
    while (XPending(d) > 0) {
      XNextEvent(d, ev);
      if (pred(*ev)) return true;
    }
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::min<long long>(ms, INT_MAX))) < 0 && errno != EINTR) return false;
  }
}

enum class Take { kOk, kMissing, kTooLarge };

// Reads the property whole and deletes it (which asks an incremental owner for
// the next chunk). Appends 8-bit data to bytes when room allows; *type and
// *format say what it was, *count how many items it held.
Take take_property(Display *d, Window w, Atom prop, size_t room, Atom *type, int *format, unsigned long *count,
                   std::vector<uint8_t> *bytes) {
  unsigned long n = 0, after = 0;
  unsigned char *data = nullptr;
  // The size first, so an item past room is never fetched.
  if (XGetWindowProperty(d, w, prop, 0, 0, False, AnyPropertyType, type, format, &n, &after, &data) != Success)
    return Take::kMissing;
  if (data) XFree(data);
  if (*type == None) return Take::kMissing;
  if (after > room) {
    XDeleteProperty(d, w, prop);
    return Take::kTooLarge;
  }
  data = nullptr;
  const long units = static_cast<long>((after + 3) / 4);
  if (XGetWindowProperty(d, w, prop, 0, units, True, AnyPropertyType, type, format, &n, &after, &data) != Success)
    return Take::kMissing;
  *count = n;
  if (*format == 8 && data && n > 0) bytes->insert(bytes->end(), data, data + n);
  if (data) XFree(data);
  return Take::kOk;
}

}  // namespace

SelectionRead x11_read_clipboard(const char *target, size_t max_bytes, const SelectionLimits &limits,
                                 std::vector<uint8_t> *out) {
  out->clear();
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) return SelectionRead::kNoDisplay;
  Display *d = display.get();
  const auto end = Clock::now() + limits.total;
  auto step_deadline = [&] { return std::min(end, Clock::now() + limits.stall); };

  const Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, win, PropertyChangeMask);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom want = XInternAtom(d, target, False);
  const Atom prop = XInternAtom(d, kProperty, False);
  const Atom incr = XInternAtom(d, "INCR", False);
  XConvertSelection(d, clipboard, want, prop, win, CurrentTime);

  XEvent ev;
  if (!wait_event(d, step_deadline(), &ev, [&](const XEvent &e) {
        return e.type == SelectionNotify && e.xselection.requestor == win;
      }))
    return SelectionRead::kStalled;
  if (ev.xselection.property == None) return SelectionRead::kRefused;

  std::vector<uint8_t> bytes;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  switch (take_property(d, win, prop, max_bytes, &type, &format, &count, &bytes)) {
    case Take::kMissing:
      return SelectionRead::kRefused;
    case Take::kTooLarge:
      return SelectionRead::kTooLarge;
    case Take::kOk:
      break;
  }
  if (type != incr) {
    if (format != 8) return SelectionRead::kRefused;
    out->swap(bytes);
    return SelectionRead::kOk;
  }

  // Incremental: deleting the INCR property (done above) asked for the first
  // chunk; each chunk read and deleted asks for the next; an empty one ends it.
  bytes.clear();
  for (;;) {
    if (!wait_event(d, step_deadline(), &ev, [&](const XEvent &e) {
          return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == prop &&
                 e.xproperty.state == PropertyNewValue;
        }))
      return SelectionRead::kStalled;
    switch (take_property(d, win, prop, max_bytes - bytes.size(), &type, &format, &count, &bytes)) {
      case Take::kMissing:
        continue;  // a stale notice: the property is already gone
      case Take::kTooLarge:
        return SelectionRead::kTooLarge;
      case Take::kOk:
        break;
    }
    if (format != 8 && count > 0) return SelectionRead::kRefused;
    if (count == 0) break;
  }
  out->swap(bytes);
  return SelectionRead::kOk;
}

}  // namespace platform
