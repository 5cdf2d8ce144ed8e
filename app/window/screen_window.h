// The window of one host screen, and what it reports to the screen that owns it.
#pragma once

#include <QRect>
#include <QWindow>

#include <vector>

#include "app/window/placement.h"

class QScreen;

// What a screen window hands on (UI thread). Declared here so the window knows
// nothing of the connection that implements it.
class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  // Every event the window gets, first; true when taken (the window's own
  // handling is then skipped).
  virtual bool window_event(QEvent *e) = 0;
  // Before the window's own expose handling.
  virtual void window_exposed() = 0;
  // After the window's own resize handling; the new client size.
  virtual void window_resized(int width, int height) = 0;
};

// An OpenGL surface the video pipeline draws into from the network thread.
class ScreenWindow : public QWindow {
 public:
  // events outlives the window or is detached before it goes.
  explicit ScreenWindow(WindowEvents *events);
  WindowEvents *events() const { return events_; }
  // From now on the window reports nothing (its owner is ending).
  void detach() { events_ = nullptr; }
  // The logical DPI of the window's monitor, 96 when unknown.
  double dpi() const;
  // The window's monitor: its own, else the one under its centre, else the primary.
  QScreen *monitor() const;

  // Placement. Moves and sizes the client area to client and remembers it as
  // asked for, so that note_user_geometry does not take it for the user's.
  void ask_geometry(const QRect &client);
  // Called on every move and resize: a windowed geometry other than the one
  // last asked for is the user's (or the window manager's on the user's
  // behalf), and marks the window user-sized so the first stream report leaves it alone.
  void note_user_geometry();
  // Remembers the client rectangle while the window is plainly windowed.
  void track_windowed_rect();
  // Fullscreen on the window's monitor; back from it to the rectangle it had,
  // else (started fullscreen) to the default rectangle for a picture of
  // width x height in stream mode.
  void set_fullscreen(bool on, int stream_mode, int width, int height);
  // The first picture's size is known: a window nobody placed or sized yet
  // and whose aspect differs by more than 1% takes the default rectangle for it.
  void fit_first_picture(int stream_mode, int width, int height);
  // A window placed as the user left it, or started fullscreen (there is then
  // no windowed rectangle to come back to).
  void mark_user_sized() { user_sized_ = true; }
  void mark_fullscreen() { fullscreen_ = true; }

  bool fullscreen() const { return fullscreen_; }
  bool user_sized() const { return user_sized_; }
  // The last plainly windowed client rectangle, when there was one.
  bool has_windowed_rect() const { return has_windowed_rect_; }
  const QRect &windowed_rect() const { return windowed_rect_; }

 protected:
  bool event(QEvent *e) override;
  void exposeEvent(QExposeEvent *e) override;
  void resizeEvent(QResizeEvent *e) override;

 private:
  // The default client rectangle for a picture on monitor, inside this window's frame.
  QRect default_client_rect(QScreen *monitor, int stream_mode, int width, int height) const;

  WindowEvents *events_;
  bool fullscreen_ = false;
  bool user_sized_ = false;
  QRect asked_geometry_;  // the client rectangle this program last asked for
  QRect saved_geometry_;  // before going fullscreen
  bool placement_saved_ = false;
  QRect windowed_rect_;
  bool has_windowed_rect_ = false;
};

// The monitor's size and refresh rate (60 when unknown); false when the rate is unknown.
bool monitor_mode(QScreen *screen, int *width, int *height, int *refresh);
// The desktop's monitors in the order it lists them.
std::vector<MonitorDesc> list_monitors();
