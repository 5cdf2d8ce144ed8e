// The monotonic and wall clocks, and the time source tests put in their place.
#include "tesk/base.h"

#include <atomic>
#include <ctime>

namespace {
// Null means the system clocks are used. Only the pointer is stored, so a source that is set must
// outlive every later read.
std::atomic<const tesk_time_source *> g_time_source{nullptr};

uint64_t read_clock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  // Converts to microseconds: for example, 2 s and 500000 ns give 2000000 + 500 = 2000500.
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}
}  // namespace

uint64_t tesk_now_us() {
  if (const tesk_time_source *s = g_time_source.load(std::memory_order_acquire)) return s->now_us(s->user);
  return read_clock(CLOCK_MONOTONIC);
}

uint64_t tesk_unix_time() {
  if (const tesk_time_source *s = g_time_source.load(std::memory_order_acquire))
    if (s->unix_time) return s->unix_time(s->user);
  return read_clock(CLOCK_REALTIME) / 1000000u;
}

void tesk_set_time_source(const tesk_time_source *source) {
  g_time_source.store(source, std::memory_order_release);
}
