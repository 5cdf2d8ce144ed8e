// The wall clock in microseconds and the strictly increasing hello timestamps.
#include <atomic>

#include "core/conn/base.h"
#include "core/secure/crypto.h"

namespace {
std::atomic<uint64_t> g_last_hs_timestamp{0};
}

// Unix seconds from the clock seam; the monotonic clock supplies the part of
// a second. The two are not in phase, so the result may step back by up to a
// second within one second; the hello timestamps below absorb that.
uint64_t conn_wall_us() { return tesk_unix_time() * CONN_S + tesk_now_us() % CONN_S; }

uint64_t conn_hs_timestamp() {
  uint64_t wall = conn_wall_us();
  uint64_t last = g_last_hs_timestamp.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t next = wall > last ? wall : last + 1;
    if (g_last_hs_timestamp.compare_exchange_weak(last, next, std::memory_order_relaxed)) return next;
  }
}

void conn_blake2b16(uint8_t out[16], const void *data, size_t len) { tesk_crypto::blake2b(out, 16, data, len); }
