// InputQueue: sequence numbers, backlog merging, acknowledgements, and a
// randomized run against a host that acknowledges out of step.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include "session/input/input_queue.h"

namespace {

// The initializer order puts the key code in the field read back as code, and a motion's dx and dy
// in the fields read back as a and b.
tesk_input_event key(uint16_t code) { return tesk_input_event{TESK_INPUT_KEY, 1, code, 0, 0}; }
tesk_input_event motion(int32_t dx, int32_t dy) { return tesk_input_event{TESK_INPUT_MOTION, 0, 0, dx, dy}; }

// A zero-length encode leaves this at its defaults (first 0, no events), which the randomized test
// treats as a packet with nothing in it.
struct Decoded {
  uint32_t first = 0;
  std::vector<tesk_input_event> events;
  uint32_t session = 0;
};

// Encodes the queue's current packet and decodes it again with the wire functions, so each test
// checks what a host would read. It uses EXPECT rather than ASSERT because gtest's ASSERT only
// works in functions returning void.
Decoded decode(const InputQueue &q, uint32_t session = 7) {
  uint8_t buf[kInputPacketBytes];
  Decoded d;
  const size_t n = q.encode(buf, sizeof buf, session);
  if (n == 0) return d;
  tesk_header hdr{};
  EXPECT_EQ(tesk_decode_header(buf, n, &hdr), 0);
  EXPECT_EQ(hdr.type, TESK_PKT_INPUT);
  d.session = hdr.session;
  tesk_input_event ev[TESK_MAX_INPUT_EVENTS];
  size_t count = 0;
  EXPECT_EQ(tesk_decode_input(buf, n, &d.first, ev, &count), 0);
  d.events.assign(ev, ev + count);
  return d;
}

// A buffer of exactly TESK_INPUT_MIN_SIZE has no room for one event, so encode gives 0 rather than
// a partial packet; with room it gives the header plus one event's size.
TEST(InputQueue, AnEmptyQueueEncodesNothingAndAShortBufferNeither) {
  InputQueue q;
  uint8_t buf[kInputPacketBytes];
  EXPECT_EQ(q.encode(buf, sizeof buf, 1), 0u);
  q.push(key(4));
  EXPECT_EQ(q.encode(buf, TESK_INPUT_MIN_SIZE, 1), 0u);
  EXPECT_EQ(q.encode(buf, sizeof buf, 1), TESK_INPUT_MIN_SIZE + TESK_INPUT_EVENT_SIZE);
}

// Sequence numbers start at 1, so 70 keys give 1..70 and the first packet carries 1..64 (codes
// 0..63). Encoding does not consume anything; ack(64) drops those 64 and leaves 65..70, codes
// 64..69.
TEST(InputQueue, APacketCarriesTheOldest64EventsUntilAcknowledged) {
  InputQueue q;
  for (uint16_t i = 0; i < 70; ++i) ASSERT_TRUE(q.push(key(i)));
  Decoded d = decode(q, 0x1234);
  EXPECT_EQ(d.session, 0x1234u);
  EXPECT_EQ(d.first, 1u);
  ASSERT_EQ(d.events.size(), 64u);
  EXPECT_EQ(d.events[63].code, 63);
  EXPECT_EQ(decode(q).events.size(), 64u);  // unchanged until acknowledged
  q.ack(64);
  d = decode(q);
  EXPECT_EQ(d.first, 65u);
  ASSERT_EQ(d.events.size(), 6u);
  EXPECT_EQ(d.events[0].code, 64);
}

// Worked through: with 1..5 queued, ack(0) is below first and ignored, and ack(1) drops one.
// ack(100) goes past the newest, empties the queue and moves first to 101, which the next push
// takes. reset starts again at 1.
TEST(InputQueue, AcknowledgementEdges) {
  InputQueue q;
  for (uint16_t i = 0; i < 5; ++i) q.push(key(i));
  q.ack(0);  // first - 1: stale
  EXPECT_EQ(q.size(), 5u);
  q.ack(1);
  EXPECT_EQ(q.size(), 4u);
  EXPECT_EQ(q.first_sequence(), 2u);
  q.ack(1);  // repeated
  EXPECT_EQ(q.size(), 4u);
  q.ack(100);  // far ahead
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.first_sequence(), 101u);
  q.push(key(9));
  EXPECT_EQ(decode(q).first, 101u);
  q.reset();
  q.push(key(9));
  EXPECT_EQ(decode(q).first, 1u);
}

// Motion merges only into a newest motion event, and only while more than one packet's worth (64)
// is queued. 65 keys plus motion(3,-4) make 66. motion(10,20) then adds into it, giving (13,16).
// After ack(64), the key with code 64 and the merged motion remain.
TEST(InputQueue, RelativeMotionMergesOnlyUnderBacklog) {
  InputQueue q;
  q.push(motion(1, 1));
  q.push(motion(2, 2));
  EXPECT_EQ(q.size(), 2u);  // no backlog: never merged
  q.reset();
  for (uint16_t i = 0; i < 65; ++i) q.push(key(i));
  ASSERT_TRUE(q.push(motion(3, -4)));
  EXPECT_EQ(q.size(), 66u);  // newest was a key: appended
  ASSERT_TRUE(q.push(motion(10, 20)));
  EXPECT_EQ(q.size(), 66u);  // merged
  q.ack(64);
  const Decoded d = decode(q);
  ASSERT_EQ(d.events.size(), 2u);
  EXPECT_EQ(d.events[1].a, 13);
  EXPECT_EQ(d.events[1].b, 16);
}

// kInputQueueMax-1 keys plus one motion fill the queue. A further key is refused, but motion is
// still accepted because it merges into the newest motion without growing the queue.
TEST(InputQueue, AFullQueueRefusesButStillMergesMotion) {
  InputQueue q;
  for (size_t i = 0; i + 1 < kInputQueueMax; ++i) ASSERT_TRUE(q.push(key(uint16_t(i))));
  ASSERT_TRUE(q.push(motion(1, 1)));
  EXPECT_EQ(q.size(), kInputQueueMax);
  EXPECT_FALSE(q.push(key(1)));
  EXPECT_TRUE(q.push(motion(5, 5)));
  EXPECT_EQ(q.size(), kInputQueueMax);
}

// big + 100 and -big - 100 would overflow int32_t. The sums clamp to INT32_MAX and INT32_MIN, and
// ack(65) leaves only that merged motion to check.
TEST(InputQueue, MergedMotionSaturatesInsteadOfWrapping) {
  InputQueue q;
  for (uint16_t i = 0; i < 65; ++i) q.push(key(i));
  const int32_t big = std::numeric_limits<int32_t>::max() - 5;
  q.push(motion(big, -big));
  q.push(motion(100, -100));
  q.ack(65);
  const Decoded d = decode(q);
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].a, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(d.events[0].b, std::numeric_limits<int32_t>::min());
}

// A host that receives each packet (or loses it), applies every event whose
// sequence it has not seen and acknowledges the newest sequence, sometimes late.
TEST(InputQueue, RandomizedRunDeliversEveryEventOnceInOrder) {
  // A fixed seed makes every run replay the same sequence of pushes, losses and acknowledgements.
  std::mt19937 rng(42);
  InputQueue q;
  std::vector<uint16_t> sent, applied;
  uint32_t host_next = 1;  // next sequence the host expects
  std::vector<uint32_t> pending_acks;
  uint16_t code = 0;
  for (int step = 0; step < 20000; ++step) {
    // 4 in 10 steps push, 4 in 10 send a packet, and the rest deliver or lose one pending
    // acknowledgement.
    const int what = int(rng() % 10);
    if (what < 4) {
      // A full queue refuses the push. Only accepted codes go into sent, and code still advances,
      // so a refused code never appears in applied.
      if (q.push(key(code))) sent.push_back(code);
      ++code;
    } else if (what < 8) {
      if (rng() % 4 == 0) continue;  // packet lost
      const Decoded d = decode(q);
      for (size_t i = 0; i < d.events.size(); ++i) {
        const uint32_t seq = d.first + uint32_t(i);
        // Unacknowledged events are sent again in every packet, so the host skips sequences it has
        // already applied.
        if (seq < host_next) continue;  // seen already
        ASSERT_EQ(seq, host_next);      // never a gap
        applied.push_back(d.events[i].code);
        ++host_next;
      }
      // The acknowledgement is held back rather than applied, so it can arrive after later ones
      // and be stale.
      if (!d.events.empty()) pending_acks.push_back(host_next - 1);
    } else if (!pending_acks.empty()) {
      // Acknowledgements arrive late, lost or out of order.
      const size_t i = rng() % pending_acks.size();
      // About one in three acknowledgements is lost; it leaves the pending list whether or not it
      // was applied.
      if (rng() % 3) q.ack(pending_acks[i]);
      pending_acks.erase(pending_acks.begin() + ptrdiff_t(i));
    }
  }
  // The drain has no loss: each round applies the new events and acknowledges all of them, so the
  // queue empties.
  while (q.size()) {
    const Decoded d = decode(q);
    for (size_t i = 0; i < d.events.size(); ++i)
      if (d.first + i >= host_next) {
        applied.push_back(d.events[i].code);
        ++host_next;
      }
    q.ack(host_next - 1);
  }
  // Equality shows every accepted event arrived exactly once and in push order.
  EXPECT_EQ(applied, sent);
}

}  // namespace
