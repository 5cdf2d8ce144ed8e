// A worker thread's waits taken on a fake clock, held at the first wait that
// begins at a chosen simulated time, so a test can ask the worker to end at
// that worst moment and measure in simulated time when it notices.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "support/fakes.h"

namespace zz_test {

class HeldWaits {
 public:
  HeldWaits(FakeClock &clock, uint64_t hold_after_ms)
      : clock_(clock), start_us_(clock.now()), hold_after_us_(hold_after_ms * 1000) {}

  // The worker's wait: records its timeout, holds there when it begins at or
  // after the chosen time (once), then advances the clock by the timeout.
  void wait(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    waits_.push_back(timeout_ms);
    if (!held_ && clock_.now() - start_us_ >= hold_after_us_) {
      held_ = true;
      held_at_us_ = clock_.now();
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    }
    clock_.advance_ms(uint64_t(timeout_ms));
  }

  // Test thread: whether the worker reached the chosen time within limit.
  bool wait_held(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return held_; });
  }

  // Lets the held worker go on.
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

  // Simulated time at which the worker was held.
  uint64_t held_at_us() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_at_us_;
  }

  // Every wait's timeout in ms, in order.
  std::vector<int> waits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
  }

 private:
  FakeClock &clock_;
  const uint64_t start_us_, hold_after_us_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false, released_ = false;
  uint64_t held_at_us_ = 0;
  std::vector<int> waits_;
};

}  // namespace zz_test
