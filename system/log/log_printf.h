// The one printf front end of the process logs: a tag, a text bound and a destination.
#pragma once

#include <cstdarg>
#include <cstddef>

// Receives one formatted text together with the tag of the front end that made it.
using LogSink = void (*)(void *context, const char *tag, const char *text);

// What makes one log's printf front end: its tag (null when its lines carry
// none), how many bytes a formatted text may take, terminator included, and
// where the text goes.
struct LogFront {
  const char *tag;
  size_t text_max;
  LogSink sink;
  void *context;
};

inline constexpr size_t kLogTextCap = 2048;  // the largest text_max honoured, terminator included

// Formats fmt with args, cut at min(front.text_max, kLogTextCap) - 1 bytes, and
// hands the text with front.tag to front.sink on the calling thread. Returns
// false, without calling the sink, on a formatting error or a zero text_max;
// the caller decides whether such a line is dropped.
bool log_vprintf(const LogFront &front, const char *fmt, va_list args) __attribute__((format(printf, 2, 0)));
