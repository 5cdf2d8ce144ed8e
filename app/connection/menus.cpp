// The stream popup and the floating button's menu, and every command they give.
// X11 gives an application no window menu: its items live in these two menus.
#include <QAction>
#include <QCloseEvent>
#include <QActionGroup>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>

#include <cstdio>

#include "app/config/known_hosts.h"
#include "app/dialogs/dialog_toolkit.h"
#include "app/hosts/stream_items.h"
#include "app/connection/connection.h"
#include "app/window/command_ids.h"
#include "app/window/screen_menus.h"
#include "app/window/window_texts.h"
#include "system/log/client_log.h"
#include "session/clipboard/clipboard_sync.h"
#include "session/link/display_text.h"
#include "system/combined.h"
#include "system/text.h"

namespace {

// Bitrate choices in kbps for the button's menu. The host default (0) goes before them, and a live
// bitrate that matches none of them is added after.
const uint32_t kBitratePresetsKbps[] = {10000, 20000, 35000, 50000, 80000};

using dialog_kit::qs;

// Menu texts keep the platform's accelerator marks as Qt's own ('&' is the same).
QString menu_text(const char16_t *t) { return QString::fromUtf16(t); }

// The monitor the screen's window is on, or the primary screen when there is no window or Qt
// reports no screen for it.
QScreen *screen_of(HostScreen *s) {
  QScreen *scr = s->window ? s->window->screen() : nullptr;
  return scr ? scr : QGuiApplication::primaryScreen();
}

// The lists are kept on the screen: a chosen command id names an entry of them.
void fill_res_menu(HostScreen *s, QMenu *menu) {
  int w = 0, h = 0, hz = 60;
  monitor_mode(screen_of(s), &w, &h, &hz);
  // Rebuilt each time the menu opens, so that res_items holds the entries this menu shows;
  // on_command indexes it with the chosen entry.
  s->res_items = resolution_items(w, h, s->stream);
  fill_resolution_menu(menu, s->res_items, s->stream);
}

void fill_fps_menu(HostScreen *s, QMenu *menu) {
  int w = 0, h = 0, hz = 60;
  monitor_mode(screen_of(s), &w, &h, &hz);
  // The frame rate list comes from the monitor's refresh rate and the current fps, and fps_items
  // must match the shown entries for on_command's index to be right.
  s->fps_items = fps_items(hz, s->stream.fps);
  fill_frame_rate_menu(menu, s->fps_items, s->stream.fps);
}

// Sends the key combination through this screen's network client. A release-all comes first so no
// key the user holds joins in, then three key-down events, then a closing release-all that lifts
// them, since no key-up events are sent.
void send_ctrl_alt_delete(HostScreen *s) {
  auto ev = [&](uint8_t kind, uint16_t code) {
    tesk_input_event e{};
    e.kind = kind;
    e.code = code;
    // Only key events are presses; both release-all events carry down 0 and code 0.
    e.down = kind == TESK_INPUT_KEY ? 1 : 0;
    s->net.send_event(e);
  };
  ev(TESK_INPUT_RELEASE_ALL, 0);
  ev(TESK_INPUT_KEY, 0xE0);
  ev(TESK_INPUT_KEY, 0xE2);
  ev(TESK_INPUT_KEY, 0x4C);
  ev(TESK_INPUT_RELEASE_ALL, 0);
}

}  // namespace

void HostScreen::show_stream_popup() {
  if (!window) return;
  QMenu menu;
  QMenu *res = menu.addMenu(QStringLiteral("&Resolution"));
  QMenu *fps = menu.addMenu(QStringLiteral("&Frame rate"));
  fill_res_menu(this, res);
  fill_fps_menu(this, fps);
  window->requestActivate();
  uint32_t id = run_screen_menu(menu, QCursor::pos());
  // The screen may have begun closing while the menu ran; the command is then dropped.
  if (id != 0 && !closing) on_command(id);
}

void HostScreen::show_button_menu() {
  if (!window) return;
  QMenu menu;
  fill_res_menu(this, menu.addMenu(QStringLiteral("&Resolution")));
  fill_fps_menu(this, menu.addMenu(QStringLiteral("&Frame rate")));

  QMenu *bitrate = menu.addMenu(QStringLiteral("&Bitrate"));
  // bitrate_items lives on the connection, so each opening of any screen's menu replaces it. Entry
  // 0 is always the host default.
  app->bitrate_items.clear();
  app->bitrate_items.push_back({0, bitrate_label(0)});
  // A live rate of 0 is the default entry itself; any other rate counts as a preset only if it
  // equals one. Example: a live 42000 matches none, so the list gets seven entries: the default,
  // the five presets, and 42000.
  bool live_is_preset = app->bitrate_kbps == 0;
  for (uint32_t p : kBitratePresetsKbps) {
    app->bitrate_items.push_back({p, bitrate_label(p)});
    if (p == app->bitrate_kbps) live_is_preset = true;
  }
  if (!live_is_preset) app->bitrate_items.push_back({app->bitrate_kbps, bitrate_label(app->bitrate_kbps)});
  {
    auto *group = new QActionGroup(bitrate);
    // Marks the first entry equal to the live rate, else entry 0.
    int mark = 0;
    for (size_t j = 0; j < app->bitrate_items.size(); ++j)
      if (app->bitrate_items[j].kbps == app->bitrate_kbps) {
        mark = static_cast<int>(j);
        break;
      }
    // Entries from kMenuListMax on are not shown, and the separator sets the host default apart.
    // Each id is kCmdBitrateBase plus 16 per index, which classify_command turns back into
    // ref.index.
    for (size_t j = 0; j < app->bitrate_items.size() && j < static_cast<size_t>(kMenuListMax); ++j) {
      if (j == 1) bitrate->addSeparator();
      group->addAction(add_menu_item(bitrate, qs(app->bitrate_items[j].label), kCmdBitrateBase + 16 * static_cast<uint32_t>(j),
                                true, static_cast<int>(j) == mark));
    }
  }

  QMenu *audio = menu.addMenu(QStringLiteral("&Audio"));
  // Mute is disabled when audio did not start. The host-audio item is checked while host audio is
  // off, and it is enabled only when the connection's options asked for audio.
  add_menu_item(audio, QStringLiteral("&Mute on this PC"), kCmdMute, true, app->prefs.mute, app->audio_ok);
  add_menu_item(audio, QStringLiteral("&Don't send host audio (saves bandwidth)"), kCmdHostAudio, true,
           !app->prefs.host_audio, app->options.net.audio);

  QMenu *keyboard = menu.addMenu(QStringLiteral("&Keyboard"));
  add_menu_item(keyboard,
           QStringLiteral("Use &Ctrl as Command on Mac hosts (Ctrl+C copies, Windows key acts as Control)"),
           kCmdSwapCtrlCmd, true, app->prefs.swap_ctrl_cmd);
  const char16_t *os_line;
  // Describes how keys go to the host OS the network client reports; with id 0 the line is an
  // inert item.
  switch (net.host_os()) {
    case 1:
      os_line = app->prefs.swap_ctrl_cmd ? u"Mac host: Ctrl acts as Command" : u"Mac host: the Windows key acts as Command";
      break;
    case 2:
      os_line = u"Windows host: keys are sent as they are";
      break;
    default:
      os_line = u"Host OS unknown (older host): keys are sent as they are";
      break;
  }
  add_menu_item(keyboard, menu_text(os_line), 0);

  QMenu *screens = menu.addMenu(QStringLiteral("S&creens"));
  {
    auto *group = new QActionGroup(screens);
    // One checkable item per screen, with this screen's checked. The ids carry the screen index in
    // steps of 16 from kCmdShowScreenBase, as the remove items do from their base.
    group->addAction(add_menu_item(screens, QStringLiteral("Main screen"), kCmdShowScreenBase, true, screen == 0));
    for (auto &o : app->screens)
      group->addAction(add_menu_item(screens, qs(screen_label(o->screen)), kCmdShowScreenBase + 16 * static_cast<uint32_t>(o->screen),
                                true, o.get() == this));
    screens->addSeparator();
    // Add screen is disabled once three added screens exist.
    add_menu_item(screens, QStringLiteral("&Add screen"), kCmdAddScreen, false, false, app->screens.size() < 3);
    for (auto &o : app->screens)
      add_menu_item(screens, QStringLiteral("Remove ") + qs(screen_label(o->screen)),
               kCmdRemoveScreenBase + 16 * static_cast<uint32_t>(o->screen));
  }

  // When connected, the submenu title shows the current path's kind after a tab. The other known
  // paths are listed as inert lines, with their round-trip time when they answer.
  LinkStatus st = app->link.status();
  QString conn_title = QStringLiteral("C&onnection");
  if (st.connected) conn_title += QStringLiteral("\t") + qs(path_label(st.path_kind, nullptr));
  QMenu *conn = menu.addMenu(conn_title);
  add_menu_item(conn, st.connected ? QStringLiteral("Path: ") + qs(st.label) : QStringLiteral("Path: connecting\u2026"), 0);
  for (const LinkPath &p : app->link.paths()) {
    if (p.current) continue;
    std::u16string line = u"    ";
    line += path_label(p.path_kind, &p.relay);
    if (p.path_kind != 4) line.append(u" ").append(to_wide(addr_string(p.endpoint, true)));
    if (p.alive) {
      line += rtt_text(p.rtt_us) + u"  (standby)";
    } else {
      line += u"  (no answer)";
    }
    add_menu_item(conn, qs(line), 0);
  }
  conn->addSeparator();
  add_menu_item(conn, QStringLiteral("Prefer &direct"), kCmdPreferDirect, true, app->prefs.prefer_direct);
  add_menu_item(conn, QStringLiteral("Allow &relay"), kCmdAllowRelay, true, app->prefs.allow_relay);
  // Prefer direct and Allow relay only change the saved preferences; the current link is left as
  // it is.
  add_menu_item(conn, QStringLiteral("(settings apply from the next connection)"), 0);

  menu.addSeparator();
  add_menu_item(&menu, QStringLiteral("Show &stats\tCtrl+Alt+Shift+S"), kCmdStats, true, net.stats_visible());
  add_menu_item(&menu, QStringLiteral("F&ullscreen\tCtrl+Alt+Shift+F"), kCmdFullscreen, true, fullscreen());
  add_menu_item(&menu, QStringLiteral("Relative &mouse\tCtrl+Alt+Shift+M"), kCmdRelativeMouse, true,
           input.relative_wanted());
  add_menu_item(&menu, QStringLiteral("Sync &clipboard"), kCmdSyncClipboard, true, client_clipboard_enabled());
  add_menu_item(&menu, QStringLiteral("&Hide this button\tCtrl+Alt+Shift+B"), kCmdButtonVisible);
  add_menu_item(&menu, QStringLiteral("Send Ctrl+Alt+Delete"), kCmdCtrlAltDelete);
  menu.addSeparator();
  if (combined::settings_available()) add_menu_item(&menu, QStringLiteral("S&ettings\u2026"), kCmdSettings);
  add_menu_item(&menu, QStringLiteral("&Disconnect"), kCmdDisconnect);

  // The button knows its menu is open while the menu runs, and the menu is placed from the
  // button's position and the menu's size.
  button.set_menu_open(true);
  QPoint at = button.menu_position(menu.sizeHint());
  window->requestActivate();
  uint32_t id = run_screen_menu(menu, at);
  button.set_menu_open(false);
  // Dropped if this screen or the main screen began closing during the menu, so no command acts on
  // a connection that is ending.
  if (id != 0 && !closing && !(app->main && app->main->closing)) on_command(id);
}

// Ctrl+Alt+Delete is handled before classify_command. List commands come back with an entry index,
// checked against the lists the last menu filled, so an out-of-range id does nothing but still
// counts as handled.
bool HostScreen::on_command(unsigned id) {
  if (id == kCmdCtrlAltDelete) {
    send_ctrl_alt_delete(this);
    return true;
  }
  CommandRef ref = classify_command(id);
  switch (ref.kind) {
    case CommandKind::None:
      return false;
    case CommandKind::Resolution: {
      if (ref.index < 0 || ref.index >= static_cast<int>(res_items.size())) return true;
      // A resolution choice keeps the current frame rate, and a frame-rate choice keeps the
      // current resolution.
      StreamSettings c = res_items[static_cast<size_t>(ref.index)].stream;
      c.fps = stream.fps;
      on_stream_choice(c);
      return true;
    }
    case CommandKind::FrameRate: {
      if (ref.index < 0 || ref.index >= static_cast<int>(fps_items.size())) return true;
      StreamSettings c = stream;
      c.fps = fps_items[static_cast<size_t>(ref.index)].stream.fps;
      on_stream_choice(c);
      return true;
    }
    case CommandKind::Bitrate: {
      if (ref.index < 0 || ref.index >= static_cast<int>(app->bitrate_items.size())) return true;
      uint32_t kbps = app->bitrate_items[static_cast<size_t>(ref.index)].kbps;
      // At the same rate as now, nothing is saved or sent. Otherwise the new rate is stored,
      // saved, and sent to every screen's network client.
      if (kbps == app->bitrate_kbps) return true;
      app->bitrate_kbps = kbps;
      app->prefs.bitrate_kbps = static_cast<int32_t>(kbps);
      app_save_prefs(app->prefs);
      if (app->main) app->main->net.set_bitrate(kbps);
      for (auto &o : app->screens) o->net.set_bitrate(kbps);
      return true;
    }
    case CommandKind::ShowScreen: {
      HostScreen *o = find_screen(app, ref.index);
      if (o && o->window) {
        // A minimised window is restored before being raised and activated.
        if (o->window->windowState() & Qt::WindowMinimized) o->window->showNormal();
        o->window->raise();
        o->window->requestActivate();
      }
      return true;
    }
    case CommandKind::RemoveScreen: {
      HostScreen *o = find_screen(app, ref.index);
      // Removal posts a close event to that window instead of tearing the screen down here inside
      // a handler. Index 0, the main screen, is never removed this way.
      if (o && ref.index != 0 && o->window) QCoreApplication::postEvent(o->window, new QCloseEvent());
      return true;
    }
    case CommandKind::Single:
      break;
  }
  switch (id) {
    case kCmdMute:
      app->prefs.mute = !app->prefs.mute;
      app->player.set_muted(app->prefs.mute);
      app_save_prefs(app->prefs);
      break;
    case kCmdHostAudio:
      app->prefs.host_audio = !app->prefs.host_audio;
      // Host audio is changed only on the main screen's client, whose audio goes to the player.
      if (app->main) app->main->net.set_host_audio(app->prefs.host_audio);
      app_save_prefs(app->prefs);
      break;
    case kCmdStats:
      net.set_stats_visible(!net.stats_visible());
      break;
    case kCmdFullscreen:
      set_fullscreen(!fullscreen());
      break;
    case kCmdRelativeMouse:
      toggle_relative();
      break;
    case kCmdButtonVisible:
      app->prefs.button_visible = !app->prefs.button_visible;
      app_save_prefs(app->prefs);
      button_update_all(app);
      break;
    case kCmdDisconnect:
      app->disconnected = true;
      // The posted close of the main window ends the connection, and disconnected tells app_run's
      // result that the user chose it.
      if (app->main && app->main->window) QCoreApplication::postEvent(app->main->window, new QCloseEvent());
      break;
    case kCmdSyncClipboard:
      client_clipboard_set_enabled(!client_clipboard_enabled());
      break;
    case kCmdPreferDirect:
      app->prefs.prefer_direct = !app->prefs.prefer_direct;
      app_save_prefs(app->prefs);
      break;
    case kCmdAllowRelay:
      app->prefs.allow_relay = !app->prefs.allow_relay;
      app_save_prefs(app->prefs);
      break;
    case kCmdSwapCtrlCmd: {
      app->prefs.swap_ctrl_cmd = !app->prefs.swap_ctrl_cmd;
      app_save_prefs(app->prefs);
      // The Ctrl/Command swap is applied to every screen's input handler, the main one first.
      if (app->main) app->main->input.set_swap_ctrl_command(app->prefs.swap_ctrl_cmd);
      for (auto &o : app->screens) o->input.set_swap_ctrl_command(app->prefs.swap_ctrl_cmd);
      vlog("app: Ctrl as Command on Mac hosts: %s", app->prefs.swap_ctrl_cmd ? "on" : "off");
      break;
    }
    case kCmdSettings:
      combined::open_settings(-1);
      break;
    case kCmdResetButton:
      button.reset_position();
      break;
    case kCmdAddScreen:
      add_screen(app);
      break;
    // Any other id is reported as not ours, even if it was classified as a single command.
    default:
      return false;
  }
  return true;
}

void HostScreen::on_stream_choice(const StreamSettings &c) {
  const StreamSettings &cur = stream;
  // Nothing happens when mode and fps match, and width and height only count in mode 2. Example:
  // mode 0 at 1920x1080 and mode 0 at 1280x720 are the same choice.
  if (c.mode == cur.mode && c.fps == cur.fps && (c.mode != 2 || (c.width == cur.width && c.height == cur.height)))
    return;
  stream = c;
  // The main screen's choice is saved as the stream settings; an added screen's is saved with its
  // placement.
  if (screen == 0)
    app_save_stream_settings(c);
  else
    save_screen_placement();
  int w = 0, h = 0, hz = 60;
  monitor_mode(screen_of(this), &w, &h, &hz);
  // Worked out from the choice and the window's current monitor; for example fps 0 takes the
  // monitor's refresh rate.
  StreamRequest req = stream_request(c, w, h, hz);
  uint16_t rw = req.width, rh = req.height;
  uint8_t mode = req.display_mode;
  int fps = req.fps;
  std::u16string res = c.mode == 1 ? u"mac" : c.mode == 2 ? stream_detail::size_text(c.width, c.height) : u"match";
  std::string fps_s = c.fps <= 0 ? "match" : std::to_string(c.fps);
  vlog("app: %s stream change to %s / fps %s: max %ux%u @ %u, display mode %u", to_utf8(screen_label(screen)).c_str(),
       to_utf8(res).c_str(), fps_s.c_str(), rw, rh, static_cast<unsigned>(fps), mode);
  // The message shown while switching names the size asked for, or the Mac's resolution in mode 1.
  std::u16string msg = u"Switching to " +
                       (c.mode == 1 ? std::u16string(u"Mac's resolution") : stream_detail::size_text(rw, rh)) + u" @ " +
                       to_wide(std::to_string(fps)) + u"\u2026";
  net.change_stream(rw, rh, static_cast<uint16_t>(fps), mode, msg);
}

// Keeps the intro flag and button position this connection holds, then applies only what changed
// among bitrate, mute, host audio, button visibility and the Ctrl/Command swap.
void reload_prefs(Connection *app) {
  SavedSettings saved = app_load_settings();
  AppPrefs next = saved.prefs;
  next.intro_shown = app->prefs.intro_shown;
  next.button_pos = app->prefs.button_pos;
  AppPrefs prev = app->prefs;
  app->prefs = next;
  bool b = next.bitrate_kbps != prev.bitrate_kbps, m = next.mute != prev.mute, h = next.host_audio != prev.host_audio,
       v = next.button_visible != prev.button_visible, k = next.swap_ctrl_cmd != prev.swap_ctrl_cmd;
  if (!b && !m && !h && !v && !k) return;
  vlog("app: settings changed: bitrate %d, mute %d, host audio %d, button %d, keyboard %d", b, m, h, v, k);
  if (b) {
    app->bitrate_kbps = static_cast<uint32_t>(next.bitrate_kbps);
    if (app->main) app->main->net.set_bitrate(app->bitrate_kbps);
    for (auto &o : app->screens) o->net.set_bitrate(app->bitrate_kbps);
  }
  // Mute reaches the player only when audio started. The other changes go to the main screen or
  // every screen, as the matching menu commands do.
  if (m && app->audio_ok) app->player.set_muted(next.mute);
  if (h && app->main) app->main->net.set_host_audio(next.host_audio);
  if (v) button_update_all(app);
  if (k) {
    if (app->main) app->main->input.set_swap_ctrl_command(next.swap_ctrl_cmd);
    for (auto &o : app->screens) o->input.set_swap_ctrl_command(next.swap_ctrl_cmd);
  }
}
