// The process-wide clipboard sync and its [clipboard] sync setting.
#include <mutex>

#include "media/log/client_log.h"
#include "session/clipboard/clipboard_sync.h"

namespace {

std::mutex g_store_mutex;
ClipboardSettingStore g_store;
WinClipboardSync *g_clipboard = nullptr;  // GUI thread; lives until the process ends

void log_line(const char *line) { vlog("%s", line); }

bool read_setting() {
  std::lock_guard lock(g_store_mutex);
  return g_store.read ? g_store.read() : true;
}

}  // namespace

void client_clipboard_set_setting_store(ClipboardSettingStore store) {
  std::lock_guard lock(g_store_mutex);
  g_store = std::move(store);
}

WinClipboardSync *client_clipboard() {
  if (g_clipboard) return g_clipboard;
  g_clipboard = new WinClipboardSync(&log_line, read_setting());
  if (!g_clipboard->start()) vlog("clipboard: could not start the clipboard listener; clipboard sync is off");
  return g_clipboard;
}

bool client_clipboard_enabled() { return g_clipboard ? g_clipboard->enabled() : read_setting(); }

void client_clipboard_set_enabled(bool on) {
  {
    std::lock_guard lock(g_store_mutex);
    if (g_store.write) g_store.write(on);
  }
  if (g_clipboard) g_clipboard->set_enabled(on);
}
