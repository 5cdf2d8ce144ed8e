// The process-wide clipboard sync and its [clipboard] sync setting in client.ini.
#include <string>

#include "system/log/client_log.h"
#include "platform/ini_file.h"
#include "session/clipboard/clipboard_sync.h"
#include "system/folders.h"
#include "system/text.h"

namespace {

WinClipboardSync *g_clipboard = nullptr;  // GUI thread; lives until the process ends

constexpr const char *kSection = "clipboard";
constexpr const char *kKey = "sync";

void log_line(const char *line) { vlog("%s", line); }

// client.ini in the settings folder, "" without one (then nothing is stored).
std::string settings_path() {
  const std::u16string dir = app_data_dir();
  return dir.empty() ? std::string() : to_utf8(dir) + "/client.ini";
}

bool read_setting() {
  const std::string path = settings_path();
  return path.empty() || platform::ini_read_int(path, kSection, kKey, 1) != 0;
}

}  // namespace

WinClipboardSync *client_clipboard() {
  if (g_clipboard) return g_clipboard;
  g_clipboard = new WinClipboardSync(&log_line, read_setting());
  if (!g_clipboard->start()) vlog("clipboard: could not start the clipboard listener; clipboard sync is off");
  return g_clipboard;
}

bool client_clipboard_enabled() { return g_clipboard ? g_clipboard->enabled() : read_setting(); }

void client_clipboard_set_enabled(bool on) {
  const std::string path = settings_path();
  if (!path.empty()) platform::ini_write(path, kSection, kKey, on ? "1" : "0");
  if (g_clipboard) g_clipboard->set_enabled(on);
}
