// --play: a raw H.264 or HEVC file shown in a window of its own through the
// viewer's video pipeline, looping, paced at a frame rate, with statistics.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Runs on the main thread (a QApplication must exist for the window) until the
// window closes or Esc is pressed: 0 then. 1 on any set-up failure, after
// logging "playback error: ..." and showing the text in a message box (on
// standard error when there is no application object). path is the file's
// name as given, bytes that need not be UTF-8.
int run_file_playback(const std::string &path, int fps);

// The overlay's statistics text (UTF-8 before conversion, at most 511 bytes).
std::string playback_overlay_text(const std::string &decoder, int w, int h, double decode_ms, double render_ms,
                                  int fps, int target_fps, int errors, int loops, size_t frame, size_t frames);

// Test seam: every wait the playback loop asks for (microseconds, until its
// next frame or present) goes through hook, which returns the wait the loop's
// timer is armed with. A test on a fake clock advances the clock by the asked
// wait and returns a short real one, so playback runs in simulated time. Main
// thread, before run_file_playback; an empty hook restores the asked waits.
void set_playback_wait_for_tests(std::function<uint64_t(uint64_t asked_us)> hook);
