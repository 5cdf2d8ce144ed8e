// A recording frame sink for the network client's tests, benchmarks and fuzz
// target: it keeps what the client hands the video pipeline and can hold a
// picture's present as the pipeline does.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "session/net/media_sinks.h"

namespace zz_test {

// Every call may come from the client's thread: each one takes mutex. A test
// on that thread reads the records directly; another thread reads them under
// mutex, or after the client stopped, or through submits.
class FakeFrameSink : public FrameSink {
 public:
  // Records init's codec; returns init_ok.
  bool init(int codec) override;
  // Records the frame (at most keep_bytes of it), its first four bytes, its
  // key flag and the time.
  // Fails once when fail_next is set. With holds_presents, a frame the client
  // asks not to present waits until present_deferred or a redraw shows it, or
  // a newer one replaces it; without, every picture shows at once.
  bool submit_frame(const uint8_t *data, size_t size, bool key, bool present) override;
  // Counts the redraw; it shows a held picture.
  void redraw() override;
  // True while a held picture waits.
  bool present_pending() const override;
  // Shows a held picture (counted in presents).
  void present_deferred() override;
  // All zero: the fake spends no time.
  VideoTiming take_timing() override { return {}; }
  // Returns mean_decode_ms, width and height as set.
  double decode_ms() const override { return mean_decode_ms; }
  int stream_width() const override { return width; }
  int stream_height() const override { return height; }
  // Records the text.
  void set_overlay_text(const std::u16string &text) override;

  // Settings, made before the client starts.
  bool init_ok = true;
  bool fail_next = false;              // the next submit is a decode error
  bool holds_presents = true;          // false: a pipeline that never waits for the display
  size_t keep_bytes = SIZE_MAX;        // of each frame; 0 keeps none (a copy per frame weighs on a benchmark)
  double mean_decode_ms = 1.5;         // nonzero, so a test sees it reach the statistics
  int width = 0, height = 0;           // of the decoded picture, 0 before one

  // Records.
  mutable std::mutex mutex;
  std::vector<int> inits;
  std::vector<std::vector<uint8_t>> frames;  // every submitted frame, failed ones included
  std::vector<uint32_t> leads;               // each frame's first four bytes (a benchmark's frame number)
  std::vector<bool> keys;
  std::vector<uint64_t> submit_us;           // tesk_now_us at each submit
  std::vector<std::u16string> overlays;
  std::atomic<size_t> submits{0};            // frames submitted, readable from any thread
  int redraws = 0;
  bool held = false;
  int presents = 0;  // pictures shown, held ones included
};

}  // namespace zz_test
