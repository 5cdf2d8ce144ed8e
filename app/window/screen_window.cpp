// The screen window: hands its events to its owner while one is attached, and
// keeps its own placement (asked and user geometry, fullscreen and back).
#include "app/window/screen_window.h"

#include <QExposeEvent>
#include <QGuiApplication>
#include <QResizeEvent>
#include <QScreen>

#include <cmath>

#include "app/dialogs/dialog_toolkit.h"

// A QWindow with an OpenGL surface that hands expose, resize and other events to its WindowEvents
// owner, and lets QWindow handle any event the owner does not take. It also keeps placement state.
// asked_geometry_ holds the last size the code itself asked for, so note_user_geometry can spot a
// user resize. saved_geometry_ keeps the windowed place across fullscreen. windowed_rect_ follows
// the latest normal client rectangle. The free helpers read a monitor's mode and list the monitors
// for placement.
ScreenWindow::ScreenWindow(WindowEvents *events) : events_(events) {
  setSurfaceType(QSurface::OpenGLSurface);
  setIcon(brand_icon::cache());
}

double ScreenWindow::dpi() const {
  QScreen *s = screen();
  // No screen, or a logical DPI below 1, counts as 96, so the scale never reaches 0.
  return s && s->logicalDotsPerInch() >= 1 ? s->logicalDotsPerInch() : 96.0;
}

void ScreenWindow::exposeEvent(QExposeEvent *e) {
  if (events_) events_->window_exposed();
  QWindow::exposeEvent(e);
}

void ScreenWindow::resizeEvent(QResizeEvent *e) {
  // The owner gets the new client size straight from the event.
  QWindow::resizeEvent(e);
  if (events_) events_->window_resized(e->size().width(), e->size().height());
}

bool ScreenWindow::event(QEvent *e) {
  // The owner may end the window while handling e: nothing of this object is
  // touched after a taken event.
  if (events_ && events_->window_event(e)) return true;
  return QWindow::event(e);
}

QScreen *ScreenWindow::monitor() const {
  QScreen *s = screen();
  // screen() can be null; the screen under the window's centre is tried next, then the primary
  // one.
  if (!s) s = QGuiApplication::screenAt(geometry().center());
  return s ? s : QGuiApplication::primaryScreen();
}

void ScreenWindow::track_windowed_rect() {
  if (fullscreen_) return;
  Qt::WindowStates st = windowState();
  // Only a normal window is tracked, so minimized, maximized or fullscreen sizes never replace the
  // windowed rectangle.
  if (st & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)) return;
  // The client rectangle: X11 frame margins are known only once the window
  // manager has mapped a window, so a frame rectangle cannot be restored exactly.
  QRect r = geometry();
  // An empty geometry, as before the window is mapped, would overwrite a good rectangle.
  if (r.isEmpty()) return;
  windowed_rect_ = r;
  has_windowed_rect_ = true;
}

void ScreenWindow::ask_geometry(const QRect &client) {
  // Recording before setGeometry means the resize this causes does not count as user sizing in
  // note_user_geometry.
  asked_geometry_ = client;
  setGeometry(client);
}

void ScreenWindow::note_user_geometry() {
  if (fullscreen_ || !isExposed()) return;
  if (windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)) return;
  // Any difference from the asked geometry while the window is shown and normal counts as user
  // sizing, which stops fit_first_picture from resizing it later.
  if (geometry() != asked_geometry_) user_sized_ = true;
}

QRect ScreenWindow::default_client_rect(QScreen *scr, int stream_mode, int width, int height) const {
  QRect avail = scr->availableGeometry();
  QMargins fm = frameMargins();
  // QRect's right and bottom are inclusive, hence the +1 for the exclusive PixelRect. The monitor
  // is passed at the origin because only its size is used.
  PixelRect r = default_windowed_rect(PixelRect{avail.left(), avail.top(), avail.right() + 1, avail.bottom() + 1},
                                      PixelRect{0, 0, scr->geometry().width(), scr->geometry().height()},
                                      stream_mode, width, height,
                                      FrameMargins{fm.left(), fm.top(), fm.right(), fm.bottom()});
  // The frame is taken back off, because setGeometry works on the client rectangle.
  return QRect(r.left + fm.left(), r.top + fm.top(), r.width() - fm.left() - fm.right(),
               r.height() - fm.top() - fm.bottom());
}

void ScreenWindow::set_fullscreen(bool on, int stream_mode, int width, int height) {
  bool was = fullscreen_;
  fullscreen_ = on;
  if (on) {
    if (!was) {
      saved_geometry_ = geometry();
      // An empty geometry is not saved, so leaving fullscreen then falls back to the default
      // rectangle.
      placement_saved_ = !saved_geometry_.isEmpty();
    }
    QScreen *scr = monitor();
    // The window is moved to its monitor first, so fullscreen fills that monitor.
    if (scr) setScreen(scr);
    showFullScreen();
  } else {
    showNormal();
    if (placement_saved_) {
      ask_geometry(saved_geometry_);
    } else {
      ask_geometry(default_client_rect(monitor(), stream_mode, width, height));
    }
    track_windowed_rect();
  }
}

void ScreenWindow::fit_first_picture(int stream_mode, int width, int height) {
  Qt::WindowStates st = windowState();
  // Only a window the user has not sized, not maximized or minimized, with a real picture size is
  // refitted.
  if (fullscreen_ || user_sized_ || (st & (Qt::WindowMaximized | Qt::WindowMinimized)) || width <= 0 || height <= 0)
    return;
  double client_aspect = this->height() > 0 ? static_cast<double>(this->width()) / this->height() : 0;
  double stream_aspect = static_cast<double>(width) / height;
  // Within 1% of the picture's aspect the size is kept. Example: a 1280x720 client showing
  // 1920x1080 is left alone.
  if (client_aspect > 0.99 * stream_aspect && client_aspect < 1.01 * stream_aspect) return;
  QScreen *scr = screen() ? screen() : QGuiApplication::primaryScreen();
  ask_geometry(default_client_rect(scr, stream_mode, width, height));
}

bool monitor_mode(QScreen *screen, int *width, int *height, int *refresh) {
  *width = *height = 0;
  *refresh = 60;
  if (!screen) return false;
  *width = screen->geometry().width();
  *height = screen->geometry().height();
  double hz = screen->refreshRate();
  if (hz > 1) *refresh = static_cast<int>(std::lround(hz));
  // The width and height are filled even when the rate is unknown; then the result is false and
  // the refresh stays 60.
  return hz > 1;
}

std::vector<MonitorDesc> list_monitors() {
  std::vector<MonitorDesc> out;
  for (QScreen *s : QGuiApplication::screens()) {
    QRect g = s->geometry();
    QString name = s->name();
    // Copies the QString's UTF-16 code units into the u16string that placement compares names
    // with.
    out.push_back(MonitorDesc{std::u16string(reinterpret_cast<const char16_t *>(name.utf16()),
                                             static_cast<size_t>(name.size())),
                              PixelRect{g.left(), g.top(), g.right() + 1, g.bottom() + 1}});
  }
  return out;
}
