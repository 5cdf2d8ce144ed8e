// Clock offset and round-trip time from PING/PONG samples.
#include "session/stats/clock_sync.h"

#include <cstdint>

void ClockSync::reset() { *this = ClockSync{}; }

bool ClockSync::add_sample(uint64_t sent, uint64_t received, uint64_t host) {
  if (received < sent) return false;
  const uint64_t rtt_full = received - sent;
  const uint32_t rtt = rtt_full > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(rtt_full);
  Sample &s = samples[next];
  s.received = received;
  s.rtt = rtt;
  // Unsigned wrap then reinterpretation gives the signed difference.
  s.offset = int64_t(host - sent - rtt_full / 2);
  next = (next + 1) % kSamples;
  if (count < uint64_t(kSamples)) ++count;

  last_rtt = rtt;
  if (smoothed_rtt == 0)
    smoothed_rtt = rtt;
  else
    smoothed_rtt += (double(rtt) - smoothed_rtt) * 0.125;

  int best = -1;
  for (uint64_t i = 0; i < count; ++i) {
    const Sample &c = samples[i];
    if (c.received > received || received - c.received > kWindowUs) continue;
    if (best < 0 || c.rtt < samples[best].rtt) best = int(i);
  }
  if (best >= 0) {  // the new sample always qualifies
    offset = samples[best].offset;
    best_rtt = samples[best].rtt;
    synced = true;
  }
  return true;
}

void ClockSync::ping_sent(uint32_t sequence, uint64_t sent) {
  pings[next_ping] = Ping{sequence, sent, true};
  next_ping = (next_ping + 1) % kOutstandingPings;
}

bool ClockSync::pong_received(uint32_t sequence, uint64_t echoed_sent, uint64_t received, uint64_t host) {
  for (Ping &p : pings) {
    if (!p.awaited || p.sequence != sequence || p.sent != echoed_sent) continue;
    p.awaited = false;
    return add_sample(p.sent, received, host);
  }
  return false;
}

uint64_t ClockSync::host_to_local(uint64_t host_time) const { return synced ? local_of(host_time, offset) : 0; }

uint64_t ClockSync::local_of(uint64_t host_time, int64_t offset) {
  // Host times come from the peer: any value. The subtraction is signed so a
  // host time below the offset gives "unknown" instead of a wrapped time, and
  // checked, so a hostile time or offset cannot overflow it.
  if (host_time > uint64_t(INT64_MAX)) return 0;
  int64_t local = 0;
  if (__builtin_sub_overflow(int64_t(host_time), offset, &local)) return 0;
  return local > 0 ? uint64_t(local) : 0;
}

uint64_t ClockSync::latency_since(uint64_t host_time, uint64_t now) const {
  const uint64_t local = host_to_local(host_time);
  if (local == 0 || local >= now) return 0;
  return now - local;
}
