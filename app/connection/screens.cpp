// Added screens and their placement, fullscreen, titles, relative mouse and the cursor over a window.
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <cmath>

#include "app/connection/connection.h"
#include "app/window/window_texts.h"
#include "session/link/display_text.h"
#include "system/log/client_log.h"
#include "system/text.h"

namespace {

// Returns the window's own monitor; with no window it uses the screen under the pointer, and then
// the primary screen if no screen is under the pointer.
QScreen *screen_of(const ScreenWindow *w) {
  if (w) return w->monitor();
  QScreen *s = QGuiApplication::screenAt(QCursor::pos());
  return s ? s : QGuiApplication::primaryScreen();
}

// Gives the position of s in list, or -1 when s is absent, for example a null screen or one not in
// the list.
int index_of(const std::vector<QScreen *> &list, QScreen *s) {
  auto it = std::find(list.begin(), list.end(), s);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

}  // namespace

// Opens the lowest free screen slot from 1 to 3, and does nothing when all three are taken or the
// main window is missing or closing. The monitor comes from choose_screen_placement, which is
// given the main window's monitor, the monitors of the existing screens and the stored placement
// for this slot.
void add_screen(Connection *app) {
  if (!app->main || app->main->closing) return;
  int index = 0;
  for (int n = 1; n <= 3; ++n)
    if (!find_screen(app, n)) {
      index = n;
      break;
    }
  if (index == 0) return;
  const QList<QScreen *> qscreens = QGuiApplication::screens();
  std::vector<QScreen *> screens(qscreens.begin(), qscreens.end());
  std::vector<MonitorDesc> monitors = list_monitors();
  // main_index and the entries of used can be -1 when a window's monitor is not in the current
  // screen list.
  int main_index = index_of(screens, screen_of(app->main->window));
  std::vector<int> used;
  for (auto &s : app->screens) used.push_back(index_of(screens, screen_of(s->window)));
  ScreenPlacement placement = app_load_screen(index);
  WindowStart start;
  const char *label = "default placement";
  // With no monitor descriptions the window opens on the main window's monitor, with no remembered
  // rect and no cascade.
  if (monitors.empty()) {
    start.monitor = screen_of(app->main->window);
  } else {
    PixelRect stored{placement.window.left, placement.window.top, placement.window.right, placement.window.bottom};
    PlacementChoice c =
        choose_screen_placement(monitors, main_index, used, placement.has_window, placement.monitor, stored);
    start.monitor = screens[static_cast<size_t>(c.index)];
    if (c.remembered) {
      start.remembered = true;
      start.window = QRect(QPoint(stored.left, stored.top), QSize(stored.width(), stored.height()));
      start.fullscreen = placement.fullscreen;
      label = "remembered placement";
    } else {
      // The cascade counts the windows already on the chosen monitor: the main window plus two
      // screens there gives on_monitor 3 and an offset of 96.
      int on_monitor = (main_index == c.index) ? 1 : 0;
      for (int u : used)
        if (u == c.index) ++on_monitor;
      start.cascade = 32 * on_monitor;
    }
  }
  vlog("app: adding %s (%s)", to_utf8(screen_label(index)).c_str(), label);
  std::unique_ptr<HostScreen> s = create_session(app, index, placement.stream, start);
  // create_session can return null; the slot then stays free and the buttons are not updated.
  if (s) {
    app->screens.push_back(std::move(s));
    button_update_all(app);
  }
}

// Saves this screen's monitor name, windowed rect, fullscreen flag and stream settings under its
// slot number; slot 0 and a screen without a window save nothing.
void HostScreen::save_screen_placement() {
  if (screen == 0 || !window) return;
  ScreenPlacement p;
  QScreen *scr = screen_of(window);
  if (scr) {
    QString n = scr->name();
    p.monitor = std::u16string(reinterpret_cast<const char16_t *>(n.utf16()), static_cast<size_t>(n.size()));
  }
  p.has_window = window->has_windowed_rect();
  if (p.has_window) {
    const QRect &r = window->windowed_rect();
    p.window = IRect{r.left(), r.top(), r.right() + 1, r.bottom() + 1};
  }
  p.fullscreen = window->fullscreen();
  p.stream = stream;
  app_save_screen(screen, p);
}

void HostScreen::set_fullscreen(bool on) {
  if (!window) return;
  window->set_fullscreen(on, stream.mode, stream_width, stream_height);
  // The input clip is refreshed after the window changes mode, so it follows the new window
  // geometry.
  input.update_clip();
  button.update();
}

void HostScreen::update_title() {
  if (!window) return;
  LinkStatus st = app->link.status();
  std::u16string path = st.connected ? path_label(st.path_kind, &st.relay) : std::u16string();
  std::u16string t = window_title(app->options.display_name, screen, net.status_text(), stream_width,
                                  stream_height, stream_fps, st.connected, path);
  // QWindow titles are plain text (no "[*]" handling as a widget title has).
  window->setTitle(QString::fromUtf16(t.data(), static_cast<qsizetype>(t.size())));
}

// Flips relative mouse mode both locally and on the network link. When leaving relative mode, the
// pointer is moved to the host's cursor: host coordinates run 0 to 65535 across the content rect.
// For x 32768 in a rect from 100 to 900, px is 100 + 32768*800/65536 = 500; x 65535 is clamped to
// 899. The 64-bit product keeps x*w from overflowing, and an empty rect puts the pointer at its
// left or top edge.
void HostScreen::toggle_relative() {
  bool was = input.relative_wanted();
  input.set_relative(!was);
  net.set_relative_mouse(!was);
  if (was && window) {
    uint16_t x = 0, y = 0;
    bool visible = false;
    net.host_cursor(&x, &y, &visible);
    VideoRect r = pipeline.content_rect();
    int w = r.width(), h = r.height();
    int px = w <= 0 ? r.left : std::min(r.left + static_cast<int>(static_cast<int64_t>(x) * w / 65536), r.right - 1);
    int py = h <= 0 ? r.top : std::min(r.top + static_cast<int>(static_cast<int64_t>(y) * h / 65536), r.bottom - 1);
    QCursor::setPos(window->screen(), window->mapToGlobal(QPoint(px, py)));
  }
  button.update();
  refresh_cursor();
}

// Checked in priority order: capture hides the cursor, relative mode and the button area show an
// arrow, and only over the video with an active stream session does the host's cursor appear.
QCursor HostScreen::choose_cursor(QPoint p) {
  if (input.capture_active()) return QCursor(Qt::BlankCursor);
  if (input.relative_wanted()) return QCursor(Qt::ArrowCursor);
  if (button.shown() && button.rect().contains(p.x(), p.y())) return QCursor(Qt::ArrowCursor);
  VideoRect r = pipeline.content_rect();
  if (net.stream_session() != 0 && p.x() >= r.left && p.x() < r.right && p.y() >= r.top && p.y() < r.bottom)
    return cursors.current();
  return QCursor(Qt::ArrowCursor);
}

void HostScreen::refresh_cursor() {
  ScreenWindow *w = window;
  if (!w || !w->isVisible()) return;
  QPoint p = w->mapFromGlobal(QCursor::pos(w->screen()));
  // A pointer outside the window leaves the cursor as it was.
  if (p.x() < 0 || p.y() < 0 || p.x() >= w->width() || p.y() >= w->height()) return;
  w->setCursor(choose_cursor(p));
}

// The scale is the picture width over the stream width: a 960-pixel-wide picture of a 1920-wide
// stream gives 0.5. The pipeline's width is preferred over the stream_width member, and a zero
// width on either side leaves the scale unchanged.
void HostScreen::update_cursor_scale() {
  VideoRect r = pipeline.content_rect();
  int picture = r.width();
  int stream = pipeline.stream_width() ? pipeline.stream_width() : stream_width;
  if (picture > 0 && stream >= 1) cursors.set_scale(static_cast<double>(picture) / stream);
}
