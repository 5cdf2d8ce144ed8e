// The clock sync takes its times from the peer's PONGs and its host times from
// every AUDIO and video packet: any 64-bit values. Whatever the order of PINGs,
// PONGs and lookups, nothing overflows and the results stay consistent.
#include <cstdlib>

#include "fuzz_input.h"
#include "session/stats/clock_sync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zz_fuzz::Input in{data, size};
  ClockSync c;
  uint64_t now = in.u64();
  uint32_t seq = 0;
  while (in.n) {
    const uint8_t op = in.byte();
    switch (op % 6) {
      case 0:
        now += in.u32();
        c.ping_sent(++seq, now);
        break;
      case 1: {
        // Mostly a PONG for a recent PING, else any numbers.
        const bool forged = op & 0x80;
        const uint32_t s = forged ? in.u32() : seq - in.byte() % 40;
        const uint64_t echoed = forged ? in.u64() : now - in.u16();
        now += in.u32();
        const bool counted = c.pong_received(s, echoed, now, in.u64());
        if (counted && (!c.synced || c.best_rtt > c.last_rtt)) abort();
        break;
      }
      case 2: {
        const uint64_t sent = in.u64(), received = in.u64(), host = in.u64();
        const bool added = c.add_sample(sent, received, host);
        if (added != (received >= sent)) abort();
        if (added && (!c.synced || c.count == 0 || c.best_rtt > c.last_rtt)) abort();
        break;
      }
      case 3: {
        const uint64_t host = in.u64();
        const uint64_t local = c.host_to_local(host);
        if (!c.synced && local != 0) abort();
        if (local > uint64_t(INT64_MAX)) abort();
        break;
      }
      case 4: {
        const uint64_t host = in.u64(), at = in.u64();
        const uint64_t latency = c.latency_since(host, at);
        if (latency > at) abort();
        break;
      }
      default:
        if (op == 0xFF) c.reset();
        now = in.u64();
        break;
    }
  }
  return 0;
}
