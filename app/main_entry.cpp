// Process start-up: command line, single instance, store, logs, then the player or the driver.
#include "app/main_entry.h"

#include <sodium.h>

#include <QApplication>
#include <QMessageBox>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/client/client_role.h"
#include "app/config/command_line.h"
#include "app/config/settings.h"
#include "app/dialogs/dialog_toolkit.h"
#include "media/playback/display_probe.h"
#include "media/playback/file_playback.h"
#include "platform/single_instance.h"
#include "system/combined.h"
#include "system/keystore.h"
#include "system/log/client_log.h"
#include "system/log/hostlog.h"
#include "system/text.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void box(QMessageBox::Icon icon, const std::u16string &text, bool keep_lines = false) {
  dialog_kit::message_box(text, icon, QStringLiteral("ZaviZuviru Client"), keep_lines);
}

// The first visible window (a modal dialog first) comes to the front.
void activate_first_window() {
  if (QWidget *modal = QApplication::activeModalWidget()) {
    modal->showNormal();
    modal->raise();
    modal->activateWindow();
    return;
  }
  for (QWindow *w : QGuiApplication::topLevelWindows()) {
    if (!w->isVisible()) continue;
    if (w->windowState() & Qt::WindowMinimized) w->showNormal();
    w->raise();
    w->requestActivate();
    return;
  }
}

}  // namespace

int viewer_main(int argc, char **argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  AppOptions options;
  std::u16string text;
  bool parsed = app_parse_command_line(args, &options, &text);
  for (std::string &a : args) sodium_memzero(a.data(), a.size());
  app_scrub_pin_arguments(argc, argv);

  // Qt acts on options such as -style itself: it only ever sees the program name.
  setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
  const bool display = x_display_available();
  int qt_argc = 1;
  char *qt_argv[] = {argv[0], nullptr};
  if (display) {
    // Kept until the process ends: destroying it unloads the GL driver while
    // the driver's own allocations are still live.
    static QApplication *qapp = new QApplication(qt_argc, qt_argv);
    (void)qapp;
    QApplication::setQuitOnLastWindowClosed(false);
  }

  if (!parsed) {
    bool usage = text == app_usage();
    std::fprintf(usage ? stdout : stderr, "%s\n", to_utf8(text).c_str());
    if (display) box(QMessageBox::Information, text, usage);
    return usage ? kExitOk : kExitUsage;
  }

  const char *d = std::getenv("DISPLAY");
  platform::SingleInstance::Role role;
  std::string instance_error;
  auto instance = platform::SingleInstance::acquire(d ? d : "", &role, &instance_error);
  if (role == platform::SingleInstance::Role::Failed) {
    const std::string why = "zavizuviru cannot start: " + instance_error + ".";
    std::fprintf(stderr, "%s\n", why.c_str());
    if (display) box(QMessageBox::Critical, to_wide(why));
    return kExitFailure;
  }
  if (role == platform::SingleInstance::Role::Second) {
    if (display) instance->knock();
    return kExitOk;
  }
  if (display) instance->listen([] { activate_first_window(); });

  std::string error;
  if (!keystore::configureHostStore(keystore::HostStoreScope::User, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    if (display) box(QMessageBox::Critical, to_wide(error));
    return kExitFailure;
  }
  log_open(false);

  if (options.play) return run_file_playback(options.play_file, options.play_fps);

  if (!display) {
    std::fprintf(stderr, "zavizuviru needs an X display (DISPLAY is not set or cannot be opened).\n");
    return kExitFailure;
  }
  tesk_keypair identity{};
  bool created = false;
  std::string why;
  if (!keystore::load_or_create_identity(&identity, &created, &why)) {
    // A locked identity ends the start: going on with a throw-away one would
    // leave every paired host unknown and lose any pairing made meanwhile.
    std::fprintf(stderr, "%s\n", why.c_str());
    for (size_t at = 0, end = 0; at < why.size(); at = end + 1) {  // one log line per line of text
      end = std::min(why.find('\n', at), why.size());
      if (end > at) vlog("identity: %s", why.substr(at, end - at).c_str());
    }
    box(QMessageBox::Critical, to_wide(why) + u"\n\nSee " + to_wide(client_log_path()) +
                                   u" and the host log beside it.");
    return kExitFailure;
  }
  combined::init(identity, 0, 0);
  client_role_init(identity, app_computer_name(), options);
  sodium_memzero(&identity, sizeof identity);
  client_role_run(options);
  return kExitOk;
}
