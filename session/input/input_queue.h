// Reliable keyboard and mouse events over the datagram stream: each event gets
// a sequence number, every input packet carries the oldest unacknowledged
// events, and the host's acknowledgement removes them. Not thread-safe: the
// owning network client guards it with its input mutex.
#pragma once

#include <tesk.h>

#include <cstddef>
#include <cstdint>
#include <deque>

// Events one packet carries at most, and the buffer size that always fits them.
inline constexpr size_t kInputPacketEvents = TESK_MAX_INPUT_EVENTS;
inline constexpr size_t kInputPacketBytes = TESK_INPUT_MIN_SIZE + TESK_INPUT_EVENT_SIZE * kInputPacketEvents;
// Relative motion is merged into the newest queued motion only above this backlog.
inline constexpr size_t kInputMergeAbove = 64;
// Events refused once this many are queued (merged motion still accepted).
inline constexpr size_t kInputQueueMax = 4096;

class InputQueue {
 public:
  // Empty, first sequence 1.
  void reset();
  // False when the queue is full. Relative motion under backlog is added to the
  // newest queued relative motion (saturating at the int32 range), so the
  // total movement stays exact as long as it fits.
  bool push(const tesk_input_event &event);
  // Writes TESK_PKT_INPUT for session with the oldest (up to 64) events: its
  // length, or 0 when the queue is empty or cap is too small. The queue is not
  // changed: the same events go out again until acknowledged.
  size_t encode(uint8_t *out, size_t cap, uint32_t session) const;
  // Removes every event up to and including sequence; a stale sequence does
  // nothing; one beyond the queue empties it and numbers later events after it.
  void ack(uint32_t sequence);

  size_t size() const { return events_.size(); }
  uint32_t first_sequence() const { return first_seq_; }

 private:
  std::deque<tesk_input_event> events_;
  uint32_t first_seq_ = 1;
};
