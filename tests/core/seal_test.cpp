/*
 * Tests tesk_seal, which turns a plain packet into a sealed one 24 bytes longer that carries the
 * session id and a send counter, and tesk_open, which checks the header, authenticates, and
 * enforces a replay window on that counter. SessionPair builds two sessions with crossed keys, so
 * a packet sealed at a opens at b. The seal, seal_at and open helpers size buffers and set
 * counters, and checks go through them or call the library directly. Cases cover header and
 * capacity refusals, the counter limit, failed opens leaving the session unchanged, window edges,
 * a comparison against a set model, the AEAD wrappers and concurrent sealing.
 */
#include <gtest/gtest.h>
#include <tesk.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Two ends of one session, keys crossed as a handshake leaves them.
struct SessionPair {
  tesk_session a{};
  tesk_session b{};
  // a sends with the key b receives with and the reverse, with distinct fixed keys in each
  // direction; only a is marked initiator.
  SessionPair(uint32_t id = 0x11223344) {
    a.id = b.id = id;
    a.initiator = 1;
    for (int i = 0; i < 32; ++i) {
      a.send_key[i] = b.receive_key[i] = uint8_t(i + 1);
      a.receive_key[i] = b.send_key[i] = uint8_t(0xA0 + i);
    }
  }
};

// Four header bytes (magic, plain version, type, flags) followed by an i * 7 pattern so the body
// is not all zeros.
Bytes plain_packet(size_t len, uint8_t type = 16, uint8_t flags = 3) {
  Bytes p(len);
  p[0] = TESK_MAGIC;
  p[1] = TESK_VERSION_PLAIN;
  p[2] = type;
  p[3] = flags;
  for (size_t i = 4; i < len; ++i) p[i] = uint8_t(i * 7);
  return p;
}

Bytes seal(tesk_session &s, const Bytes &plain) {
  Bytes out(plain.size() + TESK_SEAL_OVERHEAD);
  size_t n = tesk_seal(&s, plain.data(), plain.size(), out.data(), out.size());
  EXPECT_EQ(n, out.size());
  return out;
}

// Seals with a chosen counter.
Bytes seal_at(tesk_session &s, uint64_t counter, const Bytes &plain) {
  s.send_counter = counter;
  return seal(s, plain);
}

// The output buffer is as large as the sealed packet, more than enough plaintext room; the
// plaintext is cut to the n the call reports.
int open(tesk_session &s, const Bytes &sealed, Bytes *plain = nullptr) {
  Bytes out(sealed.size());
  size_t n = 0;
  int rc = tesk_open(&s, sealed.data(), sealed.size(), out.data(), out.size(), &n);
  if (plain) *plain = Bytes(out.begin(), out.begin() + long(n));
  return rc;
}

TEST(Seal, RoundTripSeparateAndInPlace) {
  for (size_t len : {size_t(8), size_t(9), size_t(1400)}) {
    for (bool in_place : {false, true}) {
      SCOPED_TRACE(testing::Message() << "len " << len << (in_place ? " in place" : ""));
      SessionPair p;
      Bytes plain = plain_packet(len);
      Bytes buf = plain;
      buf.resize(len + TESK_SEAL_OVERHEAD);
      Bytes sealed(len + TESK_SEAL_OVERHEAD);
      uint8_t *dst = in_place ? buf.data() : sealed.data();
      // In place, source and destination are the same buffer, sized len plus the overhead.
      ASSERT_EQ(tesk_seal(&p.a, buf.data(), len, dst, buf.size()), len + 24);
      if (in_place) sealed = buf;
      EXPECT_EQ(sealed[0], 0x50);
      EXPECT_EQ(sealed[1], 2);
      EXPECT_EQ(sealed[2], 16);
      EXPECT_EQ(sealed[3], 3);
      // 0x44 is the low byte of id 0x11223344, so the id sits little-endian from offset 4,
      // followed by the counter from offset 8.
      EXPECT_EQ(sealed[4], 0x44);  // the sealing session's id
      EXPECT_EQ(sealed[8], 0);  // first counter
      EXPECT_EQ(p.a.send_counter, 1u);

      size_t n = 0;
      Bytes opened = sealed;
      uint8_t *out = in_place ? opened.data() : buf.data();
      ASSERT_EQ(tesk_open(&p.b, opened.data(), opened.size(), out, opened.size(), &n), 0);
      ASSERT_EQ(n, len);
      Bytes want = plain;
      // Opening writes the session id back over bytes 4 to 7, where plain_packet's pattern was, so
      // the expected plaintext is patched to match.
      memcpy(want.data() + 4, "\x44\x33\x22\x11", 4);
      EXPECT_EQ(Bytes(out, out + n), want);
    }
  }
}

TEST(Seal, RefusesWhatIsNotAPlainPacket) {
  SessionPair p;
  Bytes good = plain_packet(20);
  Bytes out(64);
  struct Case {
    const char *what;
    Bytes plain;
    size_t capacity;
  } cases[] = {
      {"shorter than a header", Bytes(good.begin(), good.begin() + 7), 64},
      {"wrong magic", [&] { Bytes b = good; b[0] = 0x51; return b; }(), 64},
      {"already sealed", [&] { Bytes b = good; b[1] = 2; return b; }(), 64},
      {"capacity one short", good, 43},
  };
  for (auto &c : cases) {
    EXPECT_EQ(tesk_seal(&p.a, c.plain.data(), c.plain.size(), out.data(), c.capacity), 0u) << c.what;
  }
  EXPECT_EQ(tesk_seal(&p.a, good.data(), good.size(), out.data(), 44), 44u);
}

TEST(Seal, CounterLimitRefusesAndStillAdvances) {
  SessionPair p;
  Bytes plain = plain_packet(8);
  Bytes out(32);
  p.a.send_counter = TESK_SEAL_COUNTER_LIMIT - 1;
  // Counter limit minus one still seals, giving 8 + 24 = 32 bytes.
  EXPECT_EQ(tesk_seal(&p.a, plain.data(), 8, out.data(), out.size()), 32u);
  EXPECT_EQ(tesk_seal(&p.a, plain.data(), 8, out.data(), out.size()), 0u);
  // The refused call still moves the counter, to limit plus one.
  EXPECT_EQ(p.a.send_counter, TESK_SEAL_COUNTER_LIMIT + 1);
}

TEST(Open, FailuresLeaveTheSessionUntouched) {
  SessionPair p;
  Bytes plain = plain_packet(40);
  // Opening counter 0 first means the counter-1 packet below is checked against a window that has
  // already moved.
  EXPECT_EQ(open(p.b, seal(p.a, plain)), 0);  // counter 0 moves the window first
  Bytes sealed = seal(p.a, plain);

  auto flip = [&](size_t at) {
    Bytes b = sealed;
    b[at] ^= 0x01;
    return b;
  };
  struct Case {
    const char *what;
    Bytes packet;
    size_t capacity;
    int rc;
  } cases[] = {
      {"31 bytes", Bytes(sealed.begin(), sealed.begin() + 31), 64, TESK_ERR_MALFORMED},
      {"wrong magic", flip(0), 64, TESK_ERR_MALFORMED},
      {"plain version", [&] { Bytes b = sealed; b[1] = 1; return b; }(), 64, TESK_ERR_MALFORMED},
      {"capacity short", sealed, sealed.size() - 25, TESK_ERR_BUFFER},
      {"another session", flip(5), 64, TESK_ERR_OTHER_SESSION},
      {"type byte altered", flip(2), 64, TESK_ERR_AUTH},
      {"flags byte altered", flip(3), 64, TESK_ERR_AUTH},
      {"counter altered", flip(9), 64, TESK_ERR_AUTH},
      {"ciphertext altered", flip(20), 64, TESK_ERR_AUTH},
      {"tag altered", flip(sealed.size() - 1), 64, TESK_ERR_AUTH},
      {"counter at the seal limit", [&] {
         Bytes b = sealed;
         // Offset 15 is the top byte of the little-endian counter.
         b[15] = 0x10;  // 2^60
         return b;
       }(), 64, TESK_ERR_MALFORMED},
  };
  for (auto &c : cases) {
    // Copying the session and setting n to 99 lets each case prove the call zeroed n and changed
    // no byte of the session.
    tesk_session before = p.b;
    Bytes out(64);
    size_t n = 99;
    EXPECT_EQ(tesk_open(&p.b, c.packet.data(), c.packet.size(), out.data(), c.capacity, &n), c.rc) << c.what;
    EXPECT_EQ(n, 0u) << c.what;
    EXPECT_EQ(memcmp(&before, &p.b, sizeof before), 0) << c.what;
  }
  // Passing now shows that none of the failures consumed counter 1.
  EXPECT_EQ(open(p.b, sealed), 0);  // the genuine packet with that counter still passes
  EXPECT_EQ(open(p.b, sealed), TESK_ERR_REPLAY);
}

TEST(Open, ReplayWindowEdges) {
  Bytes plain = plain_packet(8);
  {
    SCOPED_TRACE("distance 2048 accepted, 2049 refused");
    SessionPair p;
    // After counter 2999, receive_next is 3000; 952 is 3000 minus 2048, the oldest still accepted,
    // and 951 is refused.
    ASSERT_EQ(open(p.b, seal_at(p.a, 2999, plain)), 0);
    EXPECT_EQ(p.b.receive_next, 3000u);
    EXPECT_EQ(open(p.b, seal_at(p.a, 952, plain)), 0);
    EXPECT_EQ(open(p.b, seal_at(p.a, 952, plain)), TESK_ERR_REPLAY);
    EXPECT_EQ(open(p.b, seal_at(p.a, 951, plain)), TESK_ERR_REPLAY);
  }
  {
    SCOPED_TRACE("out of order inside the window");
    SessionPair p;
    // Out of order within the window is accepted once each; 8 repeated is refused, while 0 is
    // still inside the window.
    for (uint64_t c : {10, 8, 9}) EXPECT_EQ(open(p.b, seal_at(p.a, c, plain)), 0) << c;
    EXPECT_EQ(open(p.b, seal_at(p.a, 8, plain)), TESK_ERR_REPLAY);
    EXPECT_EQ(open(p.b, seal_at(p.a, 0, plain)), 0);
  }
  for (uint64_t jump : {2047, 2048, 5000}) {
    SCOPED_TRACE(testing::Message() << "jump by " << jump);
    SessionPair p;
    for (uint64_t c = 100; c < 200; ++c) ASSERT_EQ(open(p.b, seal_at(p.a, c, plain)), 0);
    uint64_t top = 200 + jump;  // receive_next was 200
    ASSERT_EQ(open(p.b, seal_at(p.a, top, plain)), 0);
    // Everything older than top - 2047 is refused, everything newer accepted once.
    uint64_t oldest = top + 1 - 2048;
    EXPECT_EQ(open(p.b, seal_at(p.a, oldest - 1, plain)), TESK_ERR_REPLAY);
    for (uint64_t c = oldest; c < top; c += 97) {
      EXPECT_EQ(open(p.b, seal_at(p.a, c, plain)), 0) << c;
      EXPECT_EQ(open(p.b, seal_at(p.a, c, plain)), TESK_ERR_REPLAY) << c;
    }
    EXPECT_EQ(open(p.b, seal_at(p.a, top, plain)), TESK_ERR_REPLAY);
    // The old counters 100 to 199 are refused, whether as already seen or as below the window.
    for (uint64_t c = 100; c < 200; c += 33) EXPECT_EQ(open(p.b, seal_at(p.a, c, plain)), TESK_ERR_REPLAY);
  }
}

// Every counter in a long random-order stream is accepted exactly once while
// it is inside the window; checked against a plain set of seen counters.
TEST(Open, WindowMatchesASimpleModel) {
  SessionPair p;
  Bytes plain = plain_packet(8);
  std::set<uint64_t> seen;
  uint64_t next = 0;
  uint32_t x = 12345;
  for (int i = 0; i < 6000; ++i) {
    // A fixed seed makes the stream the same every run.
    x = x * 1103515245 + 12345;
    uint64_t c = next + (x >> 16) % 300;
    // Counters run up to 299 ahead of next and, once at 2400 or beyond, may be pulled back by up
    // to 2399, landing either inside or outside the window.
    c = c >= 2400 ? c - (x >> 8) % 2400 : c;
    // The model: a counter is fresh if unseen and either at or past next or at most 2048 below it.
    bool fresh = !seen.count(c) && (c >= next || next - c <= 2048);
    ASSERT_EQ(open(p.b, seal_at(p.a, c, plain)), fresh ? 0 : TESK_ERR_REPLAY) << "counter " << c;
    if (fresh) {
      seen.insert(c);
      next = std::max(next, c + 1);
    }
  }
}

TEST(Aead, WrappersUseTheCounterNonce) {
  // Only the first key byte is set; the rest are zero.
  uint8_t key[32] = {7};
  const uint8_t ad[3] = {1, 2, 3};
  uint8_t msg[5] = {'h', 'e', 'l', 'l', 'o'}, cipher[5], tag[16], back[5];
  tesk_aead_encrypt(key, 42, ad, 3, msg, 5, cipher, tag);
  EXPECT_EQ(tesk_aead_decrypt(key, 42, ad, 3, cipher, 5, tag, back), 0);
  EXPECT_EQ(memcmp(back, msg, 5), 0);
  // Changing the counter or the associated data length fails authentication, so both enter the
  // check.
  EXPECT_EQ(tesk_aead_decrypt(key, 43, ad, 3, cipher, 5, tag, back), TESK_ERR_AUTH);
  EXPECT_EQ(tesk_aead_decrypt(key, 42, ad, 2, cipher, 5, tag, back), TESK_ERR_AUTH);
}

TEST(SealThreads, ConcurrentSealsTakeDistinctCounters) {
  SessionPair p;
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<Bytes>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Bytes plain = plain_packet(100, uint8_t(t));
      for (int i = 0; i < kEach; ++i) {
        Bytes out(124);
        // 124 bytes is the 100-byte packet plus 24; the type byte differs per thread.
        ASSERT_EQ(tesk_seal(&p.a, plain.data(), plain.size(), out.data(), out.size()), 124u);
        made[t].push_back(std::move(out));
      }
    });
  }
  for (auto &th : threads) th.join();
  // 4 threads times 500 seals leave the counter at 2000.
  EXPECT_EQ(p.a.send_counter, uint64_t(kThreads * kEach));
  // Each counter appears once, so the receiver accepts every packet.
  int opened = 0;
  for (auto &list : made)
    for (auto &pkt : list) opened += open(p.b, pkt) == 0;
  EXPECT_EQ(opened, kThreads * kEach);
}

}  // namespace
