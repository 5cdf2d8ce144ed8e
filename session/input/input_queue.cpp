// The unacknowledged input events of one screen and their packet.
#include "session/input/input_queue.h"

#include <algorithm>
#include <limits>

namespace {

// A merged motion that overflowed would send the pointer the wrong way.
int32_t saturating_add(int32_t a, int32_t b) {
  // Widening to 64 bits keeps the sum exact before clamping: INT32_MAX + 1 gives 2147483648, which
  // clamps back to INT32_MAX instead of wrapping to a large negative step.
  const int64_t s = int64_t(a) + int64_t(b);
  return int32_t(std::clamp<int64_t>(s, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

void InputQueue::reset() {
  events_.clear();
  first_seq_ = 1;
}

bool InputQueue::push(const tesk_input_event &event) {
  // Merging starts only once more than kInputMergeAbove events are queued and the newest one is
  // motion. Because this path returns before the size check, a motion that merges is accepted even
  // when the queue is at kInputQueueMax.
  if (event.kind == TESK_INPUT_MOTION && events_.size() > kInputMergeAbove && events_.back().kind == TESK_INPUT_MOTION) {
    tesk_input_event &last = events_.back();
    last.a = saturating_add(last.a, event.a);
    last.b = saturating_add(last.b, event.b);
    return true;
  }
  if (events_.size() >= kInputQueueMax) return false;
  events_.push_back(event);
  return true;
}

size_t InputQueue::encode(uint8_t *out, size_t cap, uint32_t session) const {
  if (events_.empty()) return 0;
  tesk_input_event batch[kInputPacketEvents];
  const size_t n = std::min(events_.size(), kInputPacketEvents);
  std::copy_n(events_.begin(), n, batch);
  tesk_header hdr{};
  hdr.type = TESK_PKT_INPUT;
  hdr.flags = 0;
  hdr.session = session;
  // ack's arithmetic relies on the queued events being numbered first_seq_, first_seq_ + 1, and so
  // on, in queue order.
  return tesk_encode_input(out, cap, &hdr, first_seq_, batch, n);
}

void InputQueue::ack(uint32_t sequence) {
  if (sequence < first_seq_) return;
  // k counts the acknowledged events: with first_seq_ 5 and sequence 7, k is 3 and events 5, 6 and
  // 7 go. The 64-bit math keeps the + 1 from wrapping.
  const uint64_t k = uint64_t(sequence) - first_seq_ + 1;
  if (k < events_.size())
    events_.erase(events_.begin(), events_.begin() + ptrdiff_t(k));
  else
    events_.clear();
  // This advances even when the ack runs past the queue, so the next pushed event is numbered
  // sequence + 1.
  first_seq_ = sequence + 1;
}
