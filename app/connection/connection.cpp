// app_run and the host screens: creation, removal, their windows' events, the
// messages of the network threads and the link, hotkeys and the teardown order.
#include "app/connection/connection.h"

#include <QCloseEvent>
#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QEventLoop>
#include <QExposeEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>

#include <cmath>

#include "app/config/known_hosts.h"
#include "app/hosts/stream_items.h"
#include "app/window/screen_menus.h"
#include "app/window/window_texts.h"
#include "system/log/client_log.h"
#include "platform/screen_saver.h"
#include "session/clipboard/clipboard_sync.h"
#include "app/dialogs/dialog_toolkit.h"
#include "system/text.h"

namespace {

using dialog_kit::qs;

void error_box(const std::u16string &text) { dialog_kit::message_box(text); }

// Negative values become 0 and values above 65535 become 65535.
uint16_t clamp16(int64_t v) { return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 65535)); }

void handle_mail(HostScreen *s, const platform::MailEvent &m);

}  // namespace

// Mode 1 sends the monitor size with display_mode 2, mode 2 the saved size with display_mode 1,
// and any other mode the monitor size with display_mode 1. fps is the saved value if at least 1,
// else the refresh rate if at least 2, else 60. For example, mode 0 with fps 0 on 2560x1440 at 144
// Hz gives 2560x1440, display_mode 1, 144 fps.
StreamRequest stream_request(const StreamSettings &s, int mon_w, int mon_h, int refresh) {
  StreamRequest r;
  if (s.mode == 1) {
    r.width = clamp16(mon_w);
    r.height = clamp16(mon_h);
    r.display_mode = 2;
  } else if (s.mode == 2) {
    r.width = clamp16(s.width);
    r.height = clamp16(s.height);
    r.display_mode = 1;
  } else {
    r.width = clamp16(mon_w);
    r.height = clamp16(mon_h);
    r.display_mode = 1;
  }
  if (s.fps >= 1)
    r.fps = clamp16(s.fps);
  else if (refresh >= 2)
    r.fps = clamp16(refresh);
  else
    r.fps = 60;
  return r;
}

// index subscripts the four-slot position array, so it must be 0..3.
HostScreen::HostScreen(Connection *connection, int index)
    : app(connection), screen(index), button(this, connection->prefs.button_pos[static_cast<size_t>(index)]) {}

// Stops input, network and mailbox before the lists and the window are freed. After remove_screen,
// window is nullptr and delete does nothing.
HostScreen::~HostScreen() {
  shut_down();
  res_items.clear();
  fps_items.clear();
  cursors.clear();
  delete window;
}

// shut_down_ makes repeat calls do nothing, so the destructor's call after an earlier one is
// harmless.
void HostScreen::shut_down() {
  if (shut_down_) return;
  shut_down_ = true;
  input.shutdown();
  net.stop();
  if (mailbox) mailbox->close();
  if (window) window->detach();
}

void HostScreen::window_exposed() {
  if (closing) return;
  pipeline.on_window_state(window->windowState() & Qt::WindowMinimized, window->isExposed());
  net.request_redraw();
}

void HostScreen::window_resized(int width, int height) {
  if (closing) return;
  pipeline.on_resize(width, height);
  net.request_redraw();
  update_cursor_scale();
  input.update_clip();
  window->note_user_geometry();
  window->track_windowed_rect();
  button.update();
  refresh_cursor();
}

bool HostScreen::button_wanted() const { return app->prefs.button_visible; }

ButtonPos HostScreen::stored_button_pos() const { return app->prefs.button_pos[static_cast<size_t>(screen)]; }

// Unlike button.cpp's store_pos, this does not clamp. Each call saves all preferences.
void HostScreen::store_button_pos(ButtonPos pos) {
  app->prefs.button_pos[static_cast<size_t>(screen)] = pos;
  app_save_prefs(app->prefs);
}

// True at most once per settings file; every later call returns false.
bool HostScreen::take_button_intro() {
  if (app->prefs.intro_shown || !app->prefs.button_visible || closing) return false;
  app->prefs.intro_shown = true;
  app_save_prefs(app->prefs);
  return true;
}

void HostScreen::draw_button(const OverlayButton &look) {
  pipeline.set_button(look);
  net.request_redraw();
}

void HostScreen::open_button_menu() { show_button_menu(); }

uint32_t HostScreen::run_screen_menu(QMenu &menu, const QPoint &at) {
  input.on_focus(false);
  // The QPointer turns null if the window is deleted while the menu runs.
  QPointer<ScreenWindow> w = window;
  const uint32_t id = run_menu(menu, at);
  // The menu's own event loop may have closed this screen or its window.
  if (w && w == window && !closing) input.on_focus(QGuiApplication::focusWindow() == w);
  return id;
}

void button_update_all(Connection *app) {
  if (app->main) app->main->button.update();
  for (auto &s : app->screens) s->button.update();
}

// Order: mail, preference reload, button timer, close. After that a closing screen lets every
// other event pass.
bool HostScreen::window_event(QEvent *e) {
  ScreenWindow *w = window;
  if (e->type() == platform::MailEvent::type()) {
    if (!closing) handle_mail(this, *static_cast<platform::MailEvent *>(e));
    // Mail is consumed even while closing, but not acted on.
    return true;
  }
  // Posted to every top-level window; the connection's preferences are one,
  // so only the main screen reloads them.
  if (e->type() == app_prefs_changed_msg()) {
    if (!closing && screen == 0) reload_prefs(app);
    return true;
  }
  // Only timer ids the button recognises are consumed.
  if (e->type() == QEvent::Timer && button.on_timer(static_cast<QTimerEvent *>(e)->timerId())) return true;
  if (e->type() == QEvent::Close) {
    // Ignored, so Qt does not close the window itself. An added screen is removed. The main screen
    // removes every added screen from the back, shuts down, sets main_gone and hides.
    e->ignore();
    if (screen != 0) {
      remove_screen(this);
    } else if (!closing) {
      closing = true;
      while (!app->screens.empty()) remove_screen(app->screens.back().get());
      shut_down();
      app->main_gone = true;
      w->hide();
      // Wakes processEvents(WaitForMoreEvents) in app_run, so the loop sees main_gone.
      QCoreApplication::postEvent(QCoreApplication::instance(), new QEvent(QEvent::User));
    }
    return true;
  }
  if (closing) return false;
  // An open menu does not take the focus window from this one, so keys meant
  // for it arrive here; hand them on, or the menu is mouse-only and the keys
  // go to the host.
  if (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease || e->type() == QEvent::ShortcutOverride) {
    if (QWidget *popup = QApplication::activePopupWidget()) {
      QWidget *to = popup->focusWidget() ? popup->focusWidget() : popup;
      QCoreApplication::sendEvent(to, e);
      return true;
    }
  }
  switch (e->type()) {
    case QEvent::Move:
      input.update_clip();
      w->note_user_geometry();
      w->track_windowed_rect();
      break;
    case QEvent::WindowStateChange:
      pipeline.on_window_state(w->windowState() & Qt::WindowMinimized, w->isExposed());
      w->track_windowed_rect();
      break;
    case QEvent::ScreenChangeInternal:
      // Moving to another monitor can change the DPI, which sets the picture scale and the button
      // size.
      pipeline.on_dpi_scale(static_cast<float>(w->dpi() / 96.0));
      button.update();
      break;
    case QEvent::FocusIn:
      refresh_cursor();
      break;
    default:
      break;
  }
  // The button goes first, so clicks on it never reach the host input.
  if (button.handle(e)) return true;
  if (input.handle(e)) return true;
  if (e->type() == QEvent::MouseMove || e->type() == QEvent::Enter) refresh_cursor();
  return false;
}

namespace {

void handle_mail(HostScreen *s, const platform::MailEvent &m) {
  Connection *app = s->app;
  switch (m.message()) {
    case platform::kMsgCursor: {
      CursorUpdate u;
      s->net.take_cursor_update(&u);
      // reset drops the known shapes before the new images are added.
      if (u.reset) s->cursors.clear();
      for (CursorImage &img : u.images) s->cursors.add_shape(std::move(img));
      s->cursors.set_visible(u.visible);
      s->cursors.set_current(u.shape_id);
      s->update_cursor_scale();
      s->refresh_cursor();
      break;
    }
    case platform::kMsgStatus:
      s->update_title();
      s->refresh_cursor();
      break;
    case platform::kMsgFatal: {
      // On the main screen, with return_to_dialog set and pairing failed, failure and status are
      // recorded and the window closes without a box. app_run then reports them.
      if (s->screen == 0 && app->options.return_to_dialog && s->net.not_paired()) {
        app->failed = true;
        app->message = s->net.status_text();
        s->window->hide();
        QCoreApplication::postEvent(s->window, new QCloseEvent());
        break;
      }
      s->update_title();
      std::u16string text = s->net.status_text();
      // Shown one-based: index 1 reads "Screen 2: ".
      if (s->screen != 0) text = u"Screen " + to_wide(std::to_string(s->screen + 1)) + u": " + text;
      // The box runs an event loop of its own, in which the connection may end
      // and this window be destroyed: only a window still there is closed.
      QPointer<ScreenWindow> w = s->window;
      error_box(text);
      if (w) QCoreApplication::postEvent(w, new QCloseEvent());
      break;
    }
    case platform::kMsgStream: {
      StreamInfo info = s->net.stream_info();
      s->stream_width = static_cast<int>(info.width);
      s->stream_height = static_cast<int>(info.height);
      s->stream_fps = static_cast<int>(info.fps);
      // The window is fitted only to the first picture.
      if (!s->stream_seen) s->window->fit_first_picture(s->stream.mode, s->stream_width, s->stream_height);
      s->stream_seen = true;
      s->update_cursor_scale();
      s->update_title();
      s->button.on_stream();
      s->input.on_stream();
      break;
    }
    case platform::kMsgLink: {
      LinkStatus st = app->link.status();
      // Noted on the first connected report, and again on each one whose path_kind is 1 or 2.
      if (st.connected && (st.path_kind == 1 || st.path_kind == 2 || !app->host_noted)) {
        app_note_host_connected(app->options.link.host_key, st.path_kind, st.peer, app->options.lan_id);
        app->host_noted = true;
      }
      if (app->main) app->main.get()->update_title();
      for (auto &o : app->screens) o.get()->update_title();
      break;
    }
    case platform::kMsgHotkey:
      switch (static_cast<int>(m.wparam())) {
        // B toggles the button on every screen and saves. Q closes the main window, which ends all
        // screens.
        case 'B':
          app->prefs.button_visible = !app->prefs.button_visible;
          app_save_prefs(app->prefs);
          button_update_all(app);
          break;
        case 'F':
          s->set_fullscreen(!s->fullscreen());
          break;
        case 'M':
          s->toggle_relative();
          break;
        case 'Q':
          if (app->main && app->main->window) QCoreApplication::postEvent(app->main->window, new QCloseEvent());
          break;
        case 'R':
          s->show_stream_popup();
          break;
        case 'S':
          s->net.set_stats_visible(!s->net.stats_visible());
          break;
        default:
          break;
      }
      break;
    default:
      break;
  }
}

}  // namespace

// On failure this shows the error and returns nullptr; dropping owner runs the destructor.
std::unique_ptr<HostScreen> create_session(Connection *app, int screen, const StreamSettings &stream,
                                           const WindowStart &start) {
  auto owner = std::make_unique<HostScreen>(app, screen);
  HostScreen *s = owner.get();
  s->stream = stream;
  s->cursors.set_visible(true);

  QScreen *monitor = start.monitor ? start.monitor : QGuiApplication::primaryScreen();
  int mon_w = 0, mon_h = 0, refresh = 60;
  monitor_mode(monitor, &mon_w, &mon_h, &refresh);

  NetOptions net = app->options.net;
  net.link = &app->link;
  // Only screen 0 owns the socket, and only it gets audio, the clipboard and the link.
  net.owns_socket = screen == 0;
  net.display_name = app->options.display_name;
  StreamRequest req = stream_request(stream, mon_w, mon_h, refresh);
  net.max_width = req.width;
  net.max_height = req.height;
  net.display_mode = req.display_mode;
  net.fps = req.fps;
  net.kbps = app->bitrate_kbps;
  net.host_audio = app->prefs.host_audio;
  net.audio = screen == 0 && app->options.net.audio;
  net.screen = static_cast<uint8_t>(screen);
  std::string res_text = stream.mode == 1 ? "mac" : stream.mode == 2 ? to_utf8(stream_detail::size_text(stream.width, stream.height)) : "match";
  std::string fps_text_s = stream.fps <= 0 ? "match" : std::to_string(stream.fps);
  vlog("app: %s on monitor %dx%d @ %d Hz, resolution %s, fps %s: requesting %ux%u @ %u fps, display mode %u, "
       "codec %u, %u kbps, audio %d",
       to_utf8(screen_label(screen)).c_str(), mon_w, mon_h, refresh, res_text.c_str(), fps_text_s.c_str(),
       net.max_width, net.max_height, net.fps, net.display_mode, net.codec, net.kbps, net.audio ? 1 : 0);

  // Fullscreen from the start only without a remembered placement. A remembered fullscreen screen
  // first gets its windowed rect, then goes fullscreen after show.
  bool start_fullscreen = start.fullscreen && !start.remembered;
  s->window = new ScreenWindow(s);
  s->button.set_window(s->window);
  ScreenWindow *w = s->window;
  VideoPipeline::prepare_window(w);
  w->setScreen(monitor);
  w->setTitle(QStringLiteral("ZaviZuviru"));
  unsigned dpi = monitor ? static_cast<unsigned>(std::lround(monitor->logicalDotsPerInch())) : 96;
  // Scaled by DPI with integer division; at 144 DPI each minimum is multiplied by 1.5, truncated.
  w->setMinimumSize(QSize(kMinClientWidth96 * static_cast<int>(dpi) / 96, kMinClientHeight96 * static_cast<int>(dpi) / 96));
  if (start.remembered) {
    w->ask_geometry(start.window);
    w->mark_user_sized();
  } else {
    // Mode 2 wants the stream size and mode 0 the monitor size. Mode 1 keeps
    // host_width/host_height on the main screen and 0 on added ones.
    int want_w = screen == 0 ? app->options.host_width : 0;
    int want_h = screen == 0 ? app->options.host_height : 0;
    if (stream.mode == 2) {
      want_w = stream.width;
      want_h = stream.height;
    } else if (stream.mode == 0) {
      want_w = mon_w;
      want_h = mon_h;
    }
    QRect avail = monitor ? monitor->availableGeometry() : QRect(0, 0, 1280, 800);
    // QRect's right() and bottom() are inclusive; +1 makes the edges exclusive.
    PixelRect work{avail.left(), avail.top(), avail.right() + 1, avail.bottom() + 1};
    PixelRect mon{0, 0, mon_w, mon_h};
    PixelRect r = default_windowed_rect(work, mon, stream.mode, want_w, want_h, FrameMargins{});
    int cascade = start.cascade ? cascade_offset(1, dpi) * start.cascade / 32 : 0;
    w->ask_geometry(QRect(r.left + cascade, r.top + cascade, r.width(), r.height()));
  }
  // Started fullscreen: there is no windowed placement to come back to, so
  // leaving fullscreen gives the default rectangle for the stream's size.
  if (start_fullscreen) w->mark_fullscreen();
  w->create();
  s->pipeline.on_dpi_scale(static_cast<float>(w->dpi() / 96.0));
  s->pipeline.on_resize(w->width(), w->height());
  s->frame_sink.set_window(w);
  s->mailbox = platform::Mailbox::to_object(w);

  s->input.init(w, &s->content_view, &s->input_sink, s->mailbox);
  s->input.set_swap_ctrl_command(app->prefs.swap_ctrl_cmd);
  w->track_windowed_rect();
  s->update_title();

  std::u16string err;
  bool ok = true;
  if (screen == 0) {
    s->clipboard_sink = ClipboardSyncSink(client_clipboard());
    s->net.set_clipboard(&s->clipboard_sink);
    LinkOptions link = app->options.link;
    // Link messages arrive through screen 0's mailbox, so handle_mail gets kMsgLink on the main
    // screen.
    link.notify = s->mailbox;
    link.notify_message = platform::kMsgLink;
    ok = app->link.open(link, &err);
  }
  if (ok) {
    // Audio only on screen 0, and only when player init succeeded.
    AudioSink *audio = (screen == 0 && app->audio_ok) ? &app->audio_sink : nullptr;
    ok = s->net.start(s->mailbox, &s->frame_sink, audio, &s->cursor_sink, net, &err);
  }
  if (!ok) {
    error_box(err);
    return nullptr;  // the screen's destructor ends what was started
  }
  if (start_fullscreen || (start.remembered && start.fullscreen)) {
    w->show();
    s->set_fullscreen(true);
  } else {
    w->show();
  }
  w->requestActivate();
  w->raise();
  s->button.update();
  return owner;
}

void remove_screen(HostScreen *s) {
  // The main screen and screens already closing are ignored. Placement is saved before closing is
  // set.
  if (!s || s->screen == 0 || s->closing) return;
  Connection *app = s->app;
  s->save_screen_placement();
  s->closing = true;
  auto it = std::find_if(app->screens.begin(), app->screens.end(), [s](const auto &o) { return o.get() == s; });
  if (it == app->screens.end()) return;
  // Moved to dead, not destroyed, because the call can come from the screen's own window_event.
  // app_run frees dead screens after processEvents returns.
  std::unique_ptr<HostScreen> gone = std::move(*it);
  app->screens.erase(it);
  s->shut_down();
  vlog("app: removed %s", to_utf8(screen_label(s->screen)).c_str());
  if (s->window) {
    // Inside the window's own handler: Qt deletes it once that returns.
    s->button.set_window(nullptr);
    s->window->hide();
    s->window->deleteLater();
    s->window = nullptr;
  }
  app->dead.push_back(std::move(gone));
  // Called after the erase, so the remaining buttons are updated without the removed screen.
  button_update_all(app);
}

void delete_dead(Connection *app) {
  // Swapped into a local, so app->dead is already empty while the screens are destroyed.
  std::vector<std::unique_ptr<HostScreen>> dead;
  dead.swap(app->dead);
}

HostScreen *find_screen(Connection *app, int screen) {
  if (screen == 0) return app->main.get();
  for (auto &s : app->screens)
    if (s->screen == screen) return s.get();
  return nullptr;
}

// Returns true when the main screen could not be created, and false after a normal run, with
// result filled.
bool app_run(AppWindowOptions options, AppRunResult *result) {
  auto app = std::make_unique<Connection>();
  app->options = std::move(options);
  app->prefs = app->options.prefs;
  app->bitrate_kbps = app->options.net.kbps;
  if (app->options.net.audio) {
    app->audio_ok = app->player.init();
    if (!app->audio_ok) vlog("app: audio init failed, continuing without audio");
    app->player.set_muted(app->prefs.mute);
  }
  WindowStart start;
  // Starts on the monitor under the cursor, else on the primary.
  start.monitor = QGuiApplication::screenAt(QCursor::pos());
  if (!start.monitor) start.monitor = QGuiApplication::primaryScreen();
  start.fullscreen = app->options.fullscreen;
  app->main = create_session(app.get(), 0, app->options.stream, start);
  if (!app->main) {
    if (app->audio_ok) app->player.shutdown();
    return true;
  }
  {
    // The screen saver stays suspended for as long as this block lasts.
    platform::ScreenSaverSuspend awake;
    QEventLoop loop;
    while (!app->main_gone) {
      loop.processEvents(QEventLoop::WaitForMoreEvents);
      // Dead screens are freed between event batches, outside any of their handlers.
      if (!app->dead.empty()) delete_dead(app.get());
    }
  }
  while (!app->screens.empty()) remove_screen(app->screens.back().get());
  delete_dead(app.get());
  app->main->shut_down();
  app->link.close();
  if (app->audio_ok) app->player.shutdown();
  if (result) {
    result->failed = app->failed;
    result->message = app->message;
    result->disconnected = app->disconnected;
  }
  app->main.reset();
  return false;
}
