// X11 input services the viewer's input handler needs beyond Qt: detectable
// auto-repeat, raw (unaccelerated) relative mouse motion and a pointer grab
// that confines the pointer to a window.
#pragma once

#include <QObject>
#include <QWindow>

#include <cstdint>
#include <functional>

class QSocketNotifier;
struct _XDisplay;

namespace platform {

// Turns on detectable auto-repeat on the application's X connection, so a
// held key gives repeated presses and one release. False without an X11
// display or when the server refuses (the caller logs it).
bool x11_enable_detectable_autorepeat();

// Grabs the pointer for window with the pointer confined to it (true) or
// releases that grab (false). Events keep going to the window. False when the
// grab fails (window not viewable, another client holds a grab) or there is no
// X11 display.
bool x11_confine_pointer(QWindow *window, bool on);

// The first-level keysym of count keycodes from first_keycode in each group
// of the keyboard's current keymap, asked of the server (so a layout changed
// while the viewer runs counts): out[group * count + i], 0 where a key has
// none; out holds max_groups * count. Returns the number of groups, at most
// max_groups; 0 without an X11 display or XKB.
int x11_group_keysyms(uint32_t first_keycode, uint32_t count, uint32_t *out, int max_groups);

// Raw pointer motion from XInput2 on a connection of its own, read on the GUI
// thread through a socket notifier. Each event hands its unaccelerated device
// motion to the callback.
class X11RawMotion : public QObject {
 public:
  using Callback = std::function<void(int32_t dx, int32_t dy)>;
  explicit X11RawMotion(Callback callback, QObject *parent = nullptr);
  ~X11RawMotion() override;
  X11RawMotion(const X11RawMotion &) = delete;
  X11RawMotion &operator=(const X11RawMotion &) = delete;

  // Opens the connection and selects raw motion on the root window. False
  // without XInput 2 (or without a display); nothing is delivered then.
  bool start();
  void stop();
  bool active() const { return display_ != nullptr; }

 private:
  void drain();
  Callback callback_;
  ::_XDisplay *display_ = nullptr;
  int xi_opcode_ = 0;
  QSocketNotifier *notifier_ = nullptr;
  double residue_x_ = 0, residue_y_ = 0;
};

}  // namespace platform
