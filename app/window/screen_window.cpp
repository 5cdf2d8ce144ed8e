// The screen window: hands its events to its owner while one is attached.
#include "app/window/screen_window.h"

#include <QExposeEvent>
#include <QResizeEvent>
#include <QScreen>

#include "app/dialogs/dialog_toolkit.h"

ScreenWindow::ScreenWindow(WindowEvents *events) : events_(events) {
  setSurfaceType(QSurface::OpenGLSurface);
  setIcon(brand_icon::cache());
}

double ScreenWindow::dpi() const {
  QScreen *s = screen();
  return s && s->logicalDotsPerInch() >= 1 ? s->logicalDotsPerInch() : 96.0;
}

void ScreenWindow::exposeEvent(QExposeEvent *e) {
  if (events_) events_->window_exposed();
  QWindow::exposeEvent(e);
}

void ScreenWindow::resizeEvent(QResizeEvent *e) {
  QWindow::resizeEvent(e);
  if (events_) events_->window_resized(e->size().width(), e->size().height());
}

bool ScreenWindow::event(QEvent *e) {
  // The owner may end the window while handling e: nothing of this object is
  // touched after a taken event.
  if (events_ && events_->window_event(e)) return true;
  return QWindow::event(e);
}
