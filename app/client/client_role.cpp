// The client role driver: command-line host lookup or pairing, connections, the connect dialog.
#include "app/client/client_role.h"

#include <sodium.h>

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QWidget>
#include <QWindow>

#include <atomic>
#include <cstring>
#include <mutex>

#include "app/config/known_hosts.h"
#include "app/config/settings.h"
#include "app/connection/connection.h"
#include "app/dialogs/connect_dialog.h"
#include "app/dialogs/dialog_toolkit.h"
#include "app/hosts/candidates.h"
#include "app/hosts/host_lookup.h"
#include "app/hosts/host_rows.h"
#include "session/pairing/pair_job.h"
#include "system/combined.h"
#include "system/log/client_log.h"
#include "system/text.h"

namespace {

// Fallback port for addresses that carry none; run uses options.port first, then settings.port,
// then this, so --port 5000 with a saved 7000 gives 5000, and neither gives 9876.
constexpr uint16_t kDefaultPort = 9876;
// Lockout length handed to pair_fail_text when a failed pairing is reported.
constexpr uint32_t kPasswordLockoutSeconds = 600;

// Set by client_role_init and copied into every pair request and connection link.
tesk_keypair g_identity{};
std::string g_name;
// The full command line kept for client_role_defaults.
AppOptions g_cli;
// Set only by client_role_open, before its run is queued, and cleared after that run returns; it
// makes a second open bring a window forward instead, and lets shutdown and prefs_changed do
// nothing when idle.
std::atomic<bool> g_running{false};
// Checked by run after command-line setup, before and after each dialog, and after each
// connection; client_role_open clears it.
std::atomic<bool> g_quit{false};
// Held across the test and set in client_role_open so two callers cannot both see no driver and
// queue two runs.
std::mutex g_mu;

void message(const std::u16string &text) { dialog_kit::message_box(text); }

// The name array need not be NUL-terminated, so its length is capped at the array size.
std::string host_name(const tesk_known_host &h) { return std::string(h.name, strnlen(h.name, sizeof h.name)); }

// Pairs with the command line's host; the index of the paired host, or -1 (the user was told).
int pair_from_command_line(const AppOptions &options, const SavedSettings &settings, uint16_t default_port) {
  std::string text = to_utf8(options.host);
  // Text that normalizes to a key code pairs by key; anything else is used as an address.
  std::string key = normalize_key_code(text);
  // Pairing with this PC's own code is refused before any network work.
  if (!key.empty() && key == combined::own_key_code()) {
    message(u"That is this PC's own key code.");
    return -1;
  }
  // Only one of the two is sent: a key code leaves the address empty, and an address leaves the
  // key code empty.
  std::string address = key.empty() ? text : std::string();
  CandidatePlan plan = build_candidates(nullptr, nullptr, address, default_port);
  PairRequest request;
  request.identity = g_identity;
  request.own_name = g_name;
  request.key_code = key;
  request.candidates = std::move(plan.candidates);
  request.host_names = std::move(plan.names);
  request.lan_id = 0;
  request.secret = to_utf8(options.pin);
  request.relay_allowed = settings.prefs.allow_relay;
  PairJob job;
  job.start(request, nullptr, 0);
  // The local UTF-8 copy of the secret is wiped as soon as the job is started, before the wait.
  sodium_memzero(request.secret.data(), request.secret.size());
  // Blocks the calling thread until the pairing job ends.
  job.wait();
  PairResult r = job.result();
  if (!r.ok) {
    message(u"Cannot pair with " + options.host + u":\n\n" + pair_fail_text(r.reason, r.kind, kPasswordLockoutSeconds));
    return -1;
  }
  // A pairing that reached this PC itself counts as a failure and nothing is stored.
  if (combined::is_self(r.host.key)) {
    message(u"That address is this PC itself.");
    return -1;
  }
  KnownHostsFailure why = KnownHostsFailure::None;
  if (!app_known_hosts_put(r.host, &why)) {
    message(why == KnownHostsFailure::Full
                ? std::u16string(u"32 hosts are already paired with this PC. Remove one in the Connect window.")
                : u"Paired, but the list of paired hosts could not be saved. See " + to_wide(client_log_path()) + u".");
    return -1;
  }
  // Loaded after the put so the returned index refers to the list as saved.
  tesk_host_list known = app_load_known_hosts();
  // The pending mark is keyed by the host's key code; run reads it back through pair_back_pending
  // and then asks the connection to pair both ways.
  if (combined::pair_both_ways()) combined::pair_back_mark_pending(key_code_of(r.host.key));
  // host_id 0 gives no per-host ids, so only the legacy PIN can go: when the typed address equals
  // the old saved host, or when no per-host PINs exist at all.
  app_forget_old_pins(0, key.empty() ? options.host : std::u16string());
  return tesk_host_list_find(&known, r.host.key);
}

void run(const AppOptions &options) {
  // Used as loaded for the first, command-line round; the dialog loop reloads both each round.
  SavedSettings settings = app_load_settings();
  tesk_host_list known = app_load_known_hosts();
  uint16_t default_port = kDefaultPort;
  if (options.port != 0)
    default_port = static_cast<uint16_t>(options.port);
  else if (settings.port != 0)
    default_port = static_cast<uint16_t>(settings.port);

  // The stream starts from the saved settings; --resolution replaces mode, width and height
  // together, and --fps replaces the rate on its own.
  ConnectChoice choice;
  choice.stream = settings.stream;
  if (options.resolution_given) {
    choice.stream.mode = options.stream.mode;
    choice.stream.width = options.stream.width;
    choice.stream.height = options.stream.height;
  }
  if (options.fps_given) choice.stream.fps = options.stream.fps;
  std::u16string msg;
  bool dialog_started = false;
  // Without a host on the command line the first round shows the dialog; with one it connects
  // directly.
  bool go_dialog = options.host.empty();

  if (!go_dialog) {
    std::string text = to_utf8(options.host);
    int index = find_known_host(known, text);
    if (index < 0) {
      // The host is not paired and there is no PIN to pair with: the user is told and the driver
      // ends without showing the dialog.
      if (!options.has_pin) {
        message(u"This PC isn't paired with " + options.host +
                u" yet.\n\nUse Connect to\u2026 > Add host\u2026 in the ZaviZuviru menu, or start zavizuviru with "
                u"--pin <PIN or password>.");
        return;
      }
      index = pair_from_command_line(options, settings, default_port);
      if (index < 0) return;
      // Reloaded so the index from pair_from_command_line matches known.
      known = app_load_known_hosts();
    }
    const tesk_known_host &h = known.entries[index];
    choice.known_index = index;
    choice.display_name = to_wide(host_name(h));
    std::string key = normalize_key_code(text);
    if (!key.empty() || text == host_name(h)) {
      choice.address.clear();
    } else {
      choice.address = options.port != 0 ? host_with_port(options.host, options.port) : options.host;
    }
    if (g_quit.load()) return;
  }

  // Each round is an optional dialog and then one connection; the loop ends on cancel, on quit, or
  // when a connection ends in a way that does not lead back to the dialog.
  for (;;) {
    if (go_dialog) {
      if (g_quit.load()) return;
      // Reloaded every round so hosts paired and settings changed since the last round are seen.
      known = app_load_known_hosts();
      settings = app_load_settings();
      ConnectContext context;
      context.identity = &g_identity;
      context.computer_name = g_name;
      context.known = &known;
      context.settings = &settings;
      // msg carries the last connection's failure text into the dialog; false means it closed
      // without a choice.
      dialog_started = app_connect_dialog(context, msg, &choice);
      if (!dialog_started || g_quit.load()) return;
      settings.stream = choice.stream;
      app_save_stream_settings(choice.stream);
    }
    // Every round after the first shows the dialog.
    go_dialog = true;

    // Connect.
    if (choice.known_index < 0 || choice.known_index >= known.count) return;
    // A copy, so the entry stays as read while known is reloaded later.
    tesk_known_host host = known.entries[choice.known_index];
    std::string key_code = key_code_of(host.key);
    app_save_last_host(key_code);
    choice.key_code = key_code;
    // Read fresh rather than from settings, so preferences saved since the dialog apply.
    AppPrefs prefs = app_load_settings().prefs;

    AppWindowOptions o;
    o.link.identity = g_identity;
    o.link.own_name = g_name;
    std::memcpy(o.link.host_key, host.key, 32);
    // Candidates come from the stored host, the dialog's discovered host when there is one, and
    // the typed address, with default_port for addresses without a port.
    CandidatePlan plan =
        build_candidates(&host, choice.has_found ? &choice.found : nullptr, to_utf8(choice.address), default_port);
    o.link.candidates = std::move(plan.candidates);
    o.link.host_names = std::move(plan.names);
    o.link.relay_allowed = prefs.allow_relay;
    o.link.prefer_direct = prefs.prefer_direct;
    o.lan_id = choice.has_found ? choice.found.lan_id : 0;
    // A command-line bitrate wins; 0 means none was given, so the preference is used.
    o.net.kbps = options.bitrate_kbps != 0 ? options.bitrate_kbps : static_cast<uint32_t>(prefs.bitrate_kbps);
    o.net.codec = static_cast<uint8_t>(options.codec);
    o.net.audio = options.audio;
    // Marked by pair_from_command_line; the connection then also gets the host's key, name and the
    // pair-back message.
    if (combined::pair_back_pending(key_code)) {
      o.net.pair_both_ways = true;
      std::memcpy(o.net.host_key, host.key, 32);
      o.net.host_name = host_name(host);
      o.net.pair_back = combined::pair_back_message();
    }
    o.stream = choice.stream;
    o.prefs = prefs;
    o.display_name = choice.display_name.empty() ? to_wide(host_name(host)) : choice.display_name;
    o.fullscreen = options.fullscreen;
    o.host_width = choice.has_found ? choice.found.screen_width : 0;
    o.host_height = choice.has_found ? choice.found.screen_height : 0;
    o.return_to_dialog = true;
    vlog("main: connecting to \"%s\" (%s), %zu address(es) + %zu name(s), relay %s%s",
         log_clean(host_name(host)).c_str(), key_code.c_str(), o.link.candidates.size(), o.link.host_names.size(),
         o.link.relay_allowed ? "allowed" : "off", o.net.pair_both_ways ? ", pairing both ways" : "");
    AppRunResult result;
    // Returns when the connection window ends, with result filled in.
    app_run(std::move(o), &result);

    if (g_quit.load()) return;
    // A failure returns to the dialog showing its message, and a disconnect returns to it with no
    // message but only once a dialog has been shown; anything else ends the driver.
    if (result.failed) {
      msg = result.message;
    } else if (dialog_started && result.disconnected) {
      msg.clear();
    } else {
      return;
    }
  }
}

}  // namespace

void client_role_init(const tesk_keypair &identity, const std::string &name, const AppOptions &options) {
  g_identity = identity;
  g_name = name;
  g_cli = options;
}

void client_role_run(const AppOptions &options) { run(options); }

// Serializes concurrent opens from any thread.
bool client_role_open(const AppOptions &options) {
  std::lock_guard<std::mutex> lock(g_mu);
  // A driver already runs: on the GUI thread, the first visible window that is not transient is
  // restored if minimized, raised and activated.
  if (g_running.load()) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] {
      for (QWindow *w : QGuiApplication::topLevelWindows())
        if (w->isVisible() && !w->transientParent()) {
          if (w->windowState() & Qt::WindowMinimized) w->showNormal();
          w->raise();
          w->requestActivate();
          break;
        }
    });
    return false;
  }
  // Quit is cleared before running is set, so a shutdown left over from an earlier run does not
  // end this one at its first check.
  g_quit.store(false);
  g_running.store(true);
  // options is captured by value because the queued lambda runs later on the GUI thread, after
  // this call has returned.
  QMetaObject::invokeMethod(QCoreApplication::instance(), [options] {
    run(options);
    // Cleared only once run returns, so busy stays true for the whole run.
    g_running.store(false);
  });
  return true;
}

void client_role_shutdown() {
  // Set even when idle, but client_role_open clears it again before its run starts.
  g_quit.store(true);
  if (!g_running.load()) return;
  QMetaObject::invokeMethod(QCoreApplication::instance(), [] {
    for (QWindow *w : QGuiApplication::topLevelWindows())
      if (!w->transientParent()) QCoreApplication::postEvent(w, new QCloseEvent());
    for (QWidget *w : QApplication::topLevelWidgets())
      if (w->isVisible()) w->close();
  });
}

bool client_role_busy() { return g_running.load(); }

void client_role_prefs_changed() {
  if (!g_running.load()) return;
  // Queued, because the windows are enumerated and posted to on the GUI thread.
  QMetaObject::invokeMethod(QCoreApplication::instance(), [] { client_role_post_prefs_changed(); });
}

void client_role_post_prefs_changed() {
  for (QWindow *w : QGuiApplication::topLevelWindows())
    QCoreApplication::postEvent(w, new QEvent(static_cast<QEvent::Type>(app_prefs_changed_msg())));
}

AppOptions client_role_defaults() {
  // A copy of the saved command line; the host, PIN and port belong only to the first connection,
  // so they are cleared.
  AppOptions o = g_cli;
  o.host.clear();
  o.pin.clear();
  o.has_pin = false;
  o.port = 0;
  return o;
}
