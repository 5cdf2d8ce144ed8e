// Shared result codes, the clock and the random source of the connection library.
#pragma once

#include <cstddef>
#include <cstdint>

// Negative results of the security functions.
enum : int {
  TESK_OK = 0,
  TESK_ERR_MALFORMED = -1,
  TESK_ERR_AUTH = -2,
  TESK_ERR_REPLAY = -3,
  TESK_ERR_STATE = -4,
  TESK_ERR_ATTEMPTS = -5,
  TESK_ERR_BUFFER = -6,
  TESK_ERR_RANDOM = -7,
  TESK_ERR_ZERO_KEY = -8,
  TESK_ERR_OTHER_SESSION = -9,
};

// Monotonic microseconds. Every time stamp of the library and the network
// threads is a value of this clock; the media pipeline reads the same one.
uint64_t tesk_now_us();

// Wall clock in Unix seconds (stored times, validity windows).
uint64_t tesk_unix_time();

// Fills buf with len bytes from the system random source: 0, or -7 when the
// source fails (pieces already drawn stay filled).
int tesk_random_bytes(void *buf, size_t len);

// Test seams. A replaced source serves every thread until it is restored with
// nullptr; the real clock and getrandom(2) are used otherwise.
struct tesk_time_source {
  uint64_t (*now_us)(void *user);
  uint64_t (*unix_time)(void *user);
  void *user;
};
void tesk_set_time_source(const tesk_time_source *source);

// fill returns 0 on success, non-zero for a failed source.
struct tesk_random_source {
  int (*fill)(void *user, void *buf, size_t len);
  void *user;
};
void tesk_set_random_source(const tesk_random_source *source);
