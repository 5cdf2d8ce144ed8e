// What --play needs before any window exists: the file read whole, its codec,
// its access units and the frame rate, plus the pacing and skipping rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "media/playback/access_units.h"

inline constexpr int kPlaybackDefaultFps = 60;
inline constexpr int kPlaybackMaxFps = 1000;
inline constexpr int kPlaybackCatchUpIntervals = 4;  // later than this restarts the schedule

// Reads a regular file whole (a device or pipe is refused). False when it
// cannot be opened, is not a regular file, or a read or allocation fails.
bool read_file(const std::string &path, std::vector<uint8_t> &out);

struct PlaybackPlan {
  std::vector<uint8_t> bytes;
  size_t nal_count = 0;
  std::vector<AccessUnit> units;
  size_t key_units = 0;
  int codec = kCodecHevc;
  int fps = kPlaybackDefaultFps;
};

// fps outside 1..1000 becomes 60.
int playback_fps(int fps);

// Reads and splits the file. False with the user's text in `error`: "No input
// file given.", "Cannot read " + path (also when the file or its index cannot
// be held in memory), or the no-access-unit text.
bool plan_file_playback(const std::string &path, int fps, PlaybackPlan *plan, std::string *error);

// The frame schedule: due once now reaches `next`; each step moves next by one
// interval, and a schedule more than kPlaybackCatchUpIntervals behind restarts.
struct PlaybackPacer {
  uint64_t interval_us = 0;
  uint64_t next_us = 0;
  void start(int fps, uint64_t now);
  bool due(uint64_t now) const { return now >= next_us; }
  void advance(uint64_t now);
};

// Which unit goes next, the skip-to-key rule after a failed submit, loops.
struct PlaybackCursor {
  size_t next = 0;
  bool skipping = false;
  int loops = 0;
  int submit_failures = 0;
  // Submits the current unit unless skipping to a key unit and it is none,
  // then moves on (wrapping to the first unit and counting a loop).
  void step(const std::vector<AccessUnit> &units, const std::function<bool(const AccessUnit &)> &submit);
};

// The client size of the window for a stream: scaled down (aspect kept,
// integers) to at most 85% of the work area in each direction.
void fit_playback_size(int stream_w, int stream_h, int area_w, int area_h, int *w, int *h);
