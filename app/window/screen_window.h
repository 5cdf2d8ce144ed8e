// The window of one host screen, and what it reports to the screen that owns it.
#pragma once

#include <QWindow>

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

 protected:
  bool event(QEvent *e) override;
  void exposeEvent(QExposeEvent *e) override;
  void resizeEvent(QResizeEvent *e) override;

 private:
  WindowEvents *events_;
};
