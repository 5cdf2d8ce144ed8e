// The audio log: lines tagged "audio", at most 30 a minute besides the health line.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kAudioLogLinesPerMinute = 30;
inline constexpr uint64_t kAudioLogWindowMs = 60000;
inline constexpr size_t kAudioLogTextMax = 512;

// Writes one line through client_log("audio", ...). Any thread. Within a minute
// (measured on vclock_us) ordinary lines pass while fewer than 30 have passed and
// are counted and dropped after that; important lines (the health line) always
// pass and are not counted. The first line of a new minute is preceded by
// "(N audio log lines suppressed in the previous minute)" when lines were dropped.
void alog_line(const char *text, bool important);

// printf-style ordinary line, formatted into kAudioLogTextMax bytes.
void alog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Log callback for the playout and the decoder: an ordinary line.
void playout_log(void *context, const char *text);

// Test seam: forget the current minute and the suppressed count.
void alog_reset_for_tests();
