// FFmpeg's own warnings and errors into client.log, at most 20 lines a second.
#pragma once

#include <cstdarg>
#include <cstdint>

inline constexpr int kFfmpegLogLevel = 24;             // AV_LOG_WARNING: nothing less severe
inline constexpr int kFfmpegLogLinesPerWindow = 20;    // lines let through per window
inline constexpr uint64_t kFfmpegLogWindowUs = 1000000;  // the window restarts after this long

// Once per process: sets FFmpeg's level to warning and routes its lines here.
void install_ffmpeg_log();

// The callback itself (FFmpeg calls it from its slice threads too): lines above
// warning level are ignored, at most kFfmpegLogLinesPerWindow per window reach
// the log as "ffmpeg: <line>" without trailing line feeds.
void ffmpeg_log_callback(void *avcl, int level, const char *fmt, va_list args);

// Test seam: starts a fresh window, as if none had been opened yet.
void ffmpeg_log_reset_for_tests();
