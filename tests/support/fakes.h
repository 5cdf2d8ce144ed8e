// Deterministic clock and random source for state-machine tests. Install one
// for the life of a test; the destructor puts the real sources back.
#pragma once

#include <tesk.h>

#include <cstdint>
#include <mutex>

namespace zz_test {

class FakeClock {
 public:
  explicit FakeClock(uint64_t start_us = 1000000, uint64_t unix_time = 1700000000);
  ~FakeClock();
  FakeClock(const FakeClock &) = delete;
  FakeClock &operator=(const FakeClock &) = delete;

  uint64_t now() const;
  void advance_us(uint64_t us);
  void advance_ms(uint64_t ms) { advance_us(ms * 1000); }
  void set_unix_time(uint64_t seconds);

 private:
  mutable std::mutex mutex_;
  uint64_t now_us_;
  uint64_t unix_base_;
  uint64_t start_us_;
  tesk_time_source source_;
};

// A seeded, repeatable stream of bytes (ChaCha20 keystream); can be told to fail.
class FakeRandom {
 public:
  explicit FakeRandom(uint64_t seed = 1);
  ~FakeRandom();
  FakeRandom(const FakeRandom &) = delete;
  FakeRandom &operator=(const FakeRandom &) = delete;

  void set_failing(bool failing);

 private:
  int fill(void *buf, size_t len);
  std::mutex mutex_;
  uint8_t key_[32];
  uint64_t counter_ = 0;
  bool failing_ = false;
  tesk_random_source source_;
};

}  // namespace zz_test
