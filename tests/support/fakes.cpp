/*
 * Swaps the library's time and random sources for deterministic ones: each constructor registers a
 * callback table whose user pointer is the object, and each destructor passes null. FakeClock
 * moves only when advanced, and its wall-clock seconds follow its microseconds. FakeRandom returns
 * a ChaCha20 keystream keyed by the seed, using a fresh nonce on each call, and can be told to
 * fail.
 */
#include "support/fakes.h"

#include <sodium.h>

#include <cstring>

namespace zz_test {

FakeClock::FakeClock(uint64_t start_us, uint64_t unix_time)
    : now_us_(start_us), unix_base_(unix_time), start_us_(start_us) {
  source_.now_us = [](void *u) { return static_cast<FakeClock *>(u)->now(); };
  source_.unix_time = [](void *u) {
    auto *c = static_cast<FakeClock *>(u);
    std::lock_guard lock(c->mutex_);
    // With the defaults (start 1000000 us, base 1700000000), advancing 2.5 s gives 1700000002:
    // whole seconds only.
    return c->unix_base_ + (c->now_us_ - c->start_us_) / 1000000;
  };
  source_.user = this;
  tesk_set_time_source(&source_);
}

FakeClock::~FakeClock() { tesk_set_time_source(nullptr); }

uint64_t FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return now_us_;
}

void FakeClock::advance_us(uint64_t us) {
  std::lock_guard lock(mutex_);
  now_us_ += us;
}

void FakeClock::set_unix_time(uint64_t seconds) {
  std::lock_guard lock(mutex_);
  unix_base_ = seconds;
  // Rebasing here makes later unix seconds count on from this moment.
  start_us_ = now_us_;
}

FakeRandom::FakeRandom(uint64_t seed) {
  memset(key_, 0, sizeof key_);
  // The 8 seed bytes go into the key as they lie in memory, and the other 24 stay zero.
  memcpy(key_, &seed, sizeof seed);
  source_.fill = [](void *u, void *buf, size_t len) { return static_cast<FakeRandom *>(u)->fill(buf, len); };
  source_.user = this;
  tesk_set_random_source(&source_);
}

FakeRandom::~FakeRandom() { tesk_set_random_source(nullptr); }

void FakeRandom::set_failing(bool failing) {
  std::lock_guard lock(mutex_);
  failing_ = failing;
}

int FakeRandom::fill(void *buf, size_t len) {
  std::lock_guard lock(mutex_);
  // A failing fill leaves the counter alone, so the stream goes on where it stopped once failing
  // is cleared.
  if (failing_) return -1;
  uint8_t nonce[8];
  // The call counter is the nonce, so each fill starts a new keystream: one fill of 8 bytes
  // differs from two fills of 4.
  memcpy(nonce, &counter_, sizeof nonce);
  ++counter_;
  crypto_stream_chacha20(static_cast<unsigned char *>(buf), len, nonce, key_);
  return 0;
}

}  // namespace zz_test
