// Rate limit of the audio log: a one-minute window, a line budget and the suppression notice.
#include "media/audio/audio_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "system/log/client_log.h"
#include "system/log/log_printf.h"

namespace {

constexpr const char *kAudioTag = "audio";
static_assert(kAudioLogTextMax <= kLogTextCap, "the front end would cut audio texts shorter");

std::mutex g_alog_mu;
uint64_t g_alog_window = 0;  // ms, start of the current minute; 0 = none
// Ordinary lines passed in the current window; important lines are never added.
int32_t g_alog_count = 0;
// Ordinary lines dropped since the window opened. The count is reported once, when the next window
// opens.
uint32_t g_alog_suppressed = 0;

// Every line formatted by alog enters the rate limit as an ordinary line.
void alog_sink(void *, const char *, const char *text) { alog_line(text, false); }

}  // namespace

void alog_line(const char *text, bool important) {
  std::lock_guard<std::mutex> lock(g_alog_mu);
  uint64_t t = vclock_us() / 1000;
  if (t == 0) t = 1;  // 0 means "no window"
  // A line at or past 60000 ms after the window start opens a new window. For example, with the
  // window at 1000 and a line at 61000, t − window is 60000, which is not below the limit.
  if (g_alog_window != 0 && t - g_alog_window < kAudioLogWindowMs) {
    if (!important) {
      if (g_alog_count >= kAudioLogLinesPerMinute) {
        ++g_alog_suppressed;
        return;
      }
      ++g_alog_count;
    }
  } else {
    g_alog_window = t;
    // An important line that opens a window leaves the whole budget of 30 ordinary lines free.
    g_alog_count = important ? 0 : 1;
    if (g_alog_suppressed > 0) {
      char notice[96];
      snprintf(notice, sizeof notice, "(%u audio log lines suppressed in the previous minute)", g_alog_suppressed);
      client_log(kAudioTag, notice);
      g_alog_suppressed = 0;
    }
  }
  client_log(kAudioTag, text);
}

void alog(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vprintf({kAudioTag, kAudioLogTextMax, alog_sink, nullptr}, fmt, ap);
  va_end(ap);
}

void playout_log(void *, const char *text) { alog_line(text, false); }

void alog_reset_for_tests() {
  std::lock_guard<std::mutex> lock(g_alog_mu);
  g_alog_window = 0;
  g_alog_count = 0;
  g_alog_suppressed = 0;
}
