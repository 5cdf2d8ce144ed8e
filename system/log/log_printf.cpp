// Formatting of a log text into a bounded stack buffer.
#include "system/log/log_printf.h"

#include <algorithm>
#include <cstdio>

bool log_vprintf(const LogFront &front, const char *fmt, va_list args) {
  const size_t cap = std::min(front.text_max, kLogTextCap);
  if (cap == 0 || front.sink == nullptr) return false;
  char text[kLogTextCap];
  if (std::vsnprintf(text, cap, fmt, args) < 0) return false;
  front.sink(front.context, front.tag, text);
  return true;
}
