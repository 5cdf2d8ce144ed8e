// Keeps the screen saver and display power saving away while connection windows are open.
#pragma once

namespace platform {

// Suspends the X screen saver for as long as the object lives (its own display
// connection carries the request, so it ends with the object or the process).
// Does nothing without an X display.
class ScreenSaverSuspend {
 public:
  ScreenSaverSuspend();
  ~ScreenSaverSuspend();
  ScreenSaverSuspend(const ScreenSaverSuspend &) = delete;
  ScreenSaverSuspend &operator=(const ScreenSaverSuspend &) = delete;

  // True when the X server took the request.
  bool active() const { return active_; }

 private:
  void *display_ = nullptr;  // Display*
  bool active_ = false;
};

}  // namespace platform
