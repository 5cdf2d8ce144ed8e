// FFmpeg log callback: a per-call line prefix state and one locked rate-limit window.
#include "media/video/ffmpeg_log.h"

#include <cstdint>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

#include "system/log/client_log.h"

namespace {

constexpr size_t kLineBytes = 1024;

std::once_flag g_install_once;
// The window's start and count change together, so they share one lock; the
// lock is taken only for lines that pass the level filter.
std::mutex g_window_mutex;
uint64_t g_window_start = 0;
bool g_window_open = false;
int g_window_count = 0;

// True when this line still fits into the current window.
bool take_slot() {
  const uint64_t now = vclock_us();
  std::lock_guard<std::mutex> lock(g_window_mutex);
  if (!g_window_open || now - g_window_start > kFfmpegLogWindowUs) {
    g_window_open = true;
    g_window_start = now;
    g_window_count = 0;
  }
  if (g_window_count >= kFfmpegLogLinesPerWindow) return false;
  ++g_window_count;
  return true;
}

}  // namespace

void ffmpeg_log_callback(void *avcl, int level, const char *fmt, va_list args) {
  if (level > kFfmpegLogLevel) return;
  if (!take_slot()) return;
  char line[kLineBytes];
  int print_prefix = 1;  // local: slice threads must not share the prefix state
  va_list copy;
  va_copy(copy, args);
  const int n = av_log_format_line2(avcl, level, fmt, copy, line, sizeof line, &print_prefix);
  va_end(copy);
  if (n < 0) return;
  size_t len = strnlen(line, sizeof line);
  while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) --len;
  if (len == 0) return;
  line[len] = '\0';
  vlog("ffmpeg: %s", log_clean(line).c_str());
}

void install_ffmpeg_log() {
  std::call_once(g_install_once, [] {
    av_log_set_level(kFfmpegLogLevel);
    av_log_set_callback(ffmpeg_log_callback);
  });
}

void ffmpeg_log_reset_for_tests() {
  std::lock_guard<std::mutex> lock(g_window_mutex);
  g_window_open = false;
  g_window_count = 0;
}
