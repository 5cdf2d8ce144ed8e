// The statistics overlay's numbers: four 250 ms buckets of per-frame counts,
// their sum turned into a StatsView, and the view's text. Pure logic.
#pragma once

#include <cstdint>
#include <string>

struct StatsBucket {
  uint32_t frames = 0;         // decoded and shown
  uint32_t presents_skipped = 0;  // decoded, then replaced by a newer frame before shown
  uint64_t bytes = 0;          // video shard bytes received
  uint32_t lost = 0;           // frames the reassembler gave up
  uint32_t skipped = 0;        // frames skipped waiting for a key frame
  uint32_t fec_recovered = 0;  // data shards rebuilt by the erasure code
  double latency_sum = 0;      // µs, capture to screen
  uint32_t latency_count = 0;
  double encode_sum = 0;       // µs, the host's encode times
  uint32_t encode_count = 0;

  // Field by field.
  void add(const StatsBucket &other);
};

inline constexpr int kStatsBuckets = 4;
inline constexpr uint64_t kStatsBucketUs = 250000;

struct StatsWindow {
  StatsBucket buckets[kStatsBuckets];
  int32_t index = 0;   // current bucket, 0..3
  int32_t filled = 1;  // buckets holding data, the current one included, 1..4

  // Stream start: all buckets zero, index 0, filled 1.
  void reset();
  // Every 250 ms: the next bucket becomes current and is cleared.
  void rotate();
  StatsBucket &current() { return buckets[index]; }
  // The filled buckets added up; *seconds (when given) = filled × 0.25.
  StatsBucket sum(double *seconds) const;
};

struct StatsView {
  double decode_ms = 0;
  double encode_ms = 0;
  double network_ms = 0;      // smoothed RTT / 2000
  double latency_ms = -1;     // negative = none
  double mbps = 0;
  double fps = 0;
  uint32_t presents_skipped = 0;  // frames decoded but replaced before shown
  uint32_t loss = 0;          // lost + skipped frames
  uint32_t fec = 0;           // recovered shards
  std::u16string codec = u"HEVC";  // "HEVC" or "H.264"
  int32_t width = 0;
  int32_t height = 0;
  int32_t target_fps = 0;     // 0 = not shown
  bool relative_mouse = false;
  std::u16string path;        // the connection's label; empty = not shown
};

// Rates over seconds (0 or less taken as 0.125); the caller fills decode,
// network, codec, size, target fps, mouse mode and path.
StatsView stats_view_from(const StatsBucket &sum, double seconds);

// Two lines (three with a path) of at most kStatsTextMax characters.
std::u16string format_stats(const StatsView &view);
inline constexpr size_t kStatsTextMax = 512;
