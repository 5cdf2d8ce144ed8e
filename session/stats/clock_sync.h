// Host-to-local clock offset and round-trip time from the PING/PONG exchange
// of one screen's stream. Network thread only; no clock of its own, so tests
// feed it times directly.
#pragma once

#include <cstdint>

class ClockSync {
 public:
  static constexpr int kSamples = 128;
  static constexpr uint64_t kWindowUs = 5000000;  // samples older than this never give the offset
  static constexpr int kOutstandingPings = 32;     // PINGs awaiting their PONG; older ones are forgotten

  // All fields zero: not synced.
  void reset();
  // One PONG: our send time, our receive time and the host's reply time (µs).
  // False (and nothing changes) when received < sent. The offset comes from the
  // smallest-RTT sample of the last 5 s; RTTs saturate at 0xFFFFFFFF.
  bool add_sample(uint64_t sent, uint64_t received, uint64_t host);

  // A PING left at sent with this sequence number: its PONG is awaited. Past
  // kOutstandingPings unanswered PINGs the oldest is forgotten.
  void ping_sent(uint32_t sequence, uint64_t sent);
  // A PONG received at received: a sample (add_sample with the remembered send
  // time) only when it answers an awaited PING, that is one with the same
  // sequence number and the same send time echoed. That PING is then answered,
  // so a repeated PONG is ignored. False when ignored or refused by add_sample.
  bool pong_received(uint32_t sequence, uint64_t echoed_sent, uint64_t received, uint64_t host);

  // The local time of a host time, computed in signed 64 bits: 0 (unknown)
  // when not synced or when the result is not positive.
  uint64_t host_to_local(uint64_t host_time) const;
  // The same with a given offset (a copy another thread reads): 0 (unknown)
  // when the result is not positive or the host time is out of range.
  static uint64_t local_of(uint64_t host_time, int64_t offset);
  // now minus the local time of host_time: 0 (unknown) when not synced, or when
  // the local time is unknown or not before now.
  uint64_t latency_since(uint64_t host_time, uint64_t now) const;

  struct Sample {
    uint64_t received = 0;
    uint32_t rtt = 0;
    int64_t offset = 0;
  };

  struct Ping {
    uint32_t sequence = 0;
    uint64_t sent = 0;
    bool awaited = false;
  };

  Sample samples[kSamples] = {};
  Ping pings[kOutstandingPings] = {};
  uint64_t next_ping = 0;
  uint64_t count = 0;
  uint64_t next = 0;
  bool synced = false;
  int64_t offset = 0;      // host time = local time + offset
  uint32_t last_rtt = 0;
  uint32_t best_rtt = 0;
  double smoothed_rtt = 0;  // 0 before the first sample
};
