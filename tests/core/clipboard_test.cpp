#include <gtest/gtest.h>
#include <tesk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/fakes.h"

namespace {

using namespace std::chrono_literals;
using Packet = std::vector<uint8_t>;

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = uint8_t(rng());
  return v;
}

// Polls cond for up to `limit` of real time.
bool eventually(const std::function<bool()> &cond, std::chrono::milliseconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// One engine with what it logged, delivered and sent.
struct Peer {
  struct Item {
    uint32_t number;
    uint8_t kind;
    std::vector<uint8_t> data;
  };
  std::mutex mu;
  std::vector<std::string> logs;
  std::vector<uint64_t> log_times;  // tesk_now_us() when each line was written
  std::vector<Item> delivered;
  std::function<void(const Packet &)> out;  // where sent packets go
  tesk_clip *clip = nullptr;

  explicit Peer(uint32_t rate = 0) {
    tesk_clip_config cfg{};
    cfg.send = [](void *u, const uint8_t *p, size_t n) { static_cast<Peer *>(u)->out(Packet(p, p + n)); };
    cfg.deliver = [](void *u, uint32_t item, uint8_t kind, uint8_t *data, size_t len) {
      auto *peer = static_cast<Peer *>(u);
      std::lock_guard<std::mutex> lk(peer->mu);
      peer->delivered.push_back({item, kind, std::vector<uint8_t>(data, data + len)});
      tesk_clip_free(data);
    };
    cfg.log = [](void *u, const char *line) {
      auto *peer = static_cast<Peer *>(u);
      std::lock_guard<std::mutex> lk(peer->mu);
      peer->logs.emplace_back(line);
      peer->log_times.push_back(tesk_now_us());
    };
    cfg.user = this;
    cfg.rate = rate;
    out = [](const Packet &) {};
    clip = tesk_clip_create(&cfg);
  }
  ~Peer() { tesk_clip_destroy(clip); }

  // Time of the first log line containing text, or 0.
  uint64_t logged(const std::string &text) {
    std::lock_guard<std::mutex> lk(mu);
    for (size_t i = 0; i < logs.size(); ++i)
      if (logs[i].find(text) != std::string::npos) return log_times[i] ? log_times[i] : 1;
    return 0;
  }
  size_t delivered_count() {
    std::lock_guard<std::mutex> lk(mu);
    return delivered.size();
  }
};

// One direction of an in-memory link: loses, duplicates and reorders packets
// and hands them to the receiving engine on its own thread.
class Link {
 public:
  struct Faults {
    int loss_percent = 0;
    int dup_percent = 0;
    bool reorder = false;
    std::function<bool(const Packet &)> drop;  // extra, deterministic losses
  };
  Link(Peer &from, Peer &to, Faults faults, uint32_t seed) : to_(to), faults_(std::move(faults)), rng_(seed) {
    from.out = [this](const Packet &p) { enqueue(p); };
    thread_ = std::thread([this] { pump(); });
  }
  ~Link() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  uint64_t sent() { return sent_.load(); }
  uint64_t delivered() { return delivered_.load(); }

 private:
  void enqueue(const Packet &p) {
    ++sent_;
    std::lock_guard<std::mutex> lk(mu_);
    if (faults_.drop && faults_.drop(p)) return;
    if (int(rng_() % 100) < faults_.loss_percent) return;
    queue_.push_back(p);
    if (int(rng_() % 100) < faults_.dup_percent) queue_.push_back(p);
    cv_.notify_all();
  }
  void pump() {
    std::unique_lock<std::mutex> lk(mu_);
    while (true) {
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      size_t pick = faults_.reorder ? rng_() % std::min<size_t>(queue_.size(), 4) : 0;
      Packet p = std::move(queue_[pick]);
      queue_.erase(queue_.begin() + long(pick));
      lk.unlock();
      tesk_clip_receive(to_.clip, p.data(), p.size());
      ++delivered_;
      lk.lock();
    }
  }
  Peer &to_;
  Faults faults_;
  std::mt19937 rng_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> queue_;
  bool stop_ = false;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> delivered_{0};
  std::thread thread_;
};

// Moves the fake clock on by step every real millisecond and wakes the engines.
class Ticker {
 public:
  Ticker(zz_test::FakeClock &clock, std::vector<Peer *> peers, uint64_t step_us)
      : thread_([this, &clock, peers, step_us] {
          while (!stop_) {
            std::this_thread::sleep_for(1ms);
            clock.advance_us(step_us);
            for (Peer *p : peers) tesk_clip_wake(p->clip);
          }
        }) {}
  ~Ticker() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

tesk_clip_chunk chunk_of(const Packet &p, size_t *len = nullptr) {
  tesk_clip_chunk c{};
  const uint8_t *d;
  size_t n = 0;
  EXPECT_EQ(tesk_decode_clipboard(p.data(), p.size(), &c, &d, &n), 0);
  if (len) *len = n;
  return c;
}

TEST(ClipboardThreads, LossyLinkDeliversItemsIntactExactlyOnce) {
  struct Case {
    uint8_t kind;
    size_t size;
    int loss, dup;
    bool reorder;
    uint64_t max_packet;
  } cases[] = {
      {TESK_CLIP_TEXT, 1, 0, 0, false, 1376},
      {TESK_CLIP_TEXT, 5000, 30, 10, true, 1176},
      {TESK_CLIP_TEXT, 1048576, 10, 5, true, 1376},
      {TESK_CLIP_PNG, 16777216, 5, 3, true, 1376},
  };
  for (const Case &c : cases) {
    zz_test::FakeClock clock;
    Peer a(50000000), b(50000000);
    Link ab(a, b, {c.loss, c.dup, c.reorder, nullptr}, 1), ba(b, a, {c.loss, c.dup, c.reorder, nullptr}, 2);
    Ticker tick(clock, {&a, &b}, 1000);
    tesk_clip_set_session(a.clip, 9, c.max_packet);
    tesk_clip_set_session(b.clip, 9, c.max_packet);
    auto item = random_bytes(c.size, uint32_t(c.size));
    uint32_t number = tesk_clip_offer(a.clip, c.kind, item.data(), item.size());
    ASSERT_EQ(number, 1u);
    ASSERT_TRUE(eventually([&] { return a.logged("delivered in") != 0; }, 120s)) << c.size;
    // Give late duplicates and probes a moment to show up as a second delivery.
    std::this_thread::sleep_for(50ms);
    std::lock_guard<std::mutex> lk(b.mu);
    ASSERT_EQ(b.delivered.size(), 1u) << c.size;
    EXPECT_EQ(b.delivered[0].number, number);
    EXPECT_EQ(b.delivered[0].kind, c.kind);
    EXPECT_TRUE(b.delivered[0].data == item) << c.size;
  }
}

TEST(ClipboardThreads, GivesUpFiveSecondsAfterAPassWithoutAnswer) {
  zz_test::FakeClock clock;
  Peer a, b;
  std::atomic<int> probes{0};
  Link ab(a, b, {0, 0, false, [&](const Packet &) { return ++probes, true; }}, 1);  // nothing arrives
  Link ba(b, a, {}, 2);
  tesk_clip_set_session(a.clip, 3, 1376);
  tesk_clip_set_session(b.clip, 3, 1376);
  Ticker tick(clock, {&a, &b}, 5000);
  const uint64_t offered = clock.now();
  auto item = random_bytes(100, 1);
  ASSERT_NE(tesk_clip_offer(a.clip, TESK_CLIP_TEXT, item.data(), item.size()), 0u);
  ASSERT_TRUE(eventually([&] { return a.logged("no answer for 5 s, gave up") != 0; }));
  const uint64_t gave_up = a.logged("no answer for 5 s, gave up");
  EXPECT_GE(gave_up - offered, 5000000u);
  // The ticker keeps moving the clock while a loaded machine delays the worker,
  // so the upper bound allows for that lag; giving up early is what must never happen.
  EXPECT_LT(gave_up - offered, 6500000u);
  // The one chunk, then a probe about every 100 ms.
  EXPECT_GE(probes.load(), 30);
  EXPECT_LE(probes.load(), 52);
  EXPECT_NE(a.logged("#1 text, 100 B: no answer"), 0u);
}

TEST(ClipboardThreads, GivesUpTwoMinutesAfterTheOffer) {
  zz_test::FakeClock clock;
  Peer a, b;
  // The chunk at offset 0 never arrives; the receiver keeps asking for it.
  Link ab(a, b, {0, 0, false, [](const Packet &p) { return chunk_of(p).offset == 0; }}, 1);
  Link ba(b, a, {}, 2);
  tesk_clip_set_session(a.clip, 3, 1376);
  tesk_clip_set_session(b.clip, 3, 1376);
  Ticker tick(clock, {&a, &b}, 50000);
  const uint64_t offered = clock.now();
  auto item = random_bytes(5000, 2);
  ASSERT_NE(tesk_clip_offer(a.clip, TESK_CLIP_PNG, item.data(), item.size()), 0u);
  // Two minutes of fake time can take long under a sanitizer on a loaded machine.
  ASSERT_TRUE(eventually([&] { return a.logged("passes in 2 min") != 0; }, 240s));
  const uint64_t gave_up = a.logged("passes in 2 min");
  EXPECT_GT(gave_up - offered, 120000000u);
  EXPECT_LT(gave_up - offered, 122500000u);  // worker lag, as above
  EXPECT_EQ(a.logged("no answer"), 0u);
  EXPECT_EQ(b.delivered_count(), 0u);
}

TEST(ClipboardThreads, SomethingNewerCopiedHereWins) {
  zz_test::FakeClock clock;
  Peer a(1000000), b;
  // A's item cannot complete before B has copied something of its own,
  // however slowly the threads run.
  std::atomic<bool> b_copied{false};
  Link ab(a, b, {0, 0, false, [&](const Packet &p) {
                   return !b_copied.load() && p.size() > 2 && p[2] == TESK_PKT_CLIPBOARD &&
                          chunk_of(p).offset >= 200000;
                 }},
          1);
  Link ba(b, a, {}, 2);
  tesk_clip_set_session(a.clip, 4, 1376);
  tesk_clip_set_session(b.clip, 4, 1376);
  Ticker tick(clock, {&a, &b}, 1000);
  auto big = random_bytes(300000, 3);
  ASSERT_EQ(tesk_clip_offer(a.clip, TESK_CLIP_PNG, big.data(), big.size()), 1u);
  // B has started the item; the copy below is strictly later on B's clock.
  ASSERT_TRUE(eventually([&] { return ab.delivered() > 20; }));
  clock.advance_us(1000);
  auto mine = random_bytes(10, 4);
  ASSERT_EQ(tesk_clip_offer(b.clip, TESK_CLIP_TEXT, mine.data(), mine.size()), 1u);
  b_copied = true;
  ASSERT_TRUE(eventually([&] { return a.logged("#1 PNG, 300000 B delivered") != 0; }));
  EXPECT_NE(b.logged("not applied (something newer was copied here meanwhile)"), 0u);
  EXPECT_EQ(b.delivered_count(), 0u);
  // B's own item still went the other way.
  ASSERT_TRUE(eventually([&] { return a.delivered_count() == 1; }));
}

TEST(ClipboardThreads, OfferChecksKindSizeAndSession) {
  Peer a;
  std::vector<uint8_t> data(TESK_CLIP_PNG_MAX + 1, 1);
  EXPECT_EQ(tesk_clip_offer(a.clip, TESK_CLIP_TEXT, data.data(), 10), 0u);  // no session yet
  tesk_clip_set_session(a.clip, 1, 1376);
  struct Case {
    uint8_t kind;
    size_t len;
    const char *log;
  } refused[] = {
      {TESK_CLIP_TEXT, TESK_CLIP_TEXT_MAX + 1, "clipboard: not sending text of 1048577 B (limit 1048576 B)"},
      {TESK_CLIP_PNG, TESK_CLIP_PNG_MAX + 1, "clipboard: not sending PNG of 16777217 B (limit 16777216 B)"},
      {3, 10, "clipboard: not sending ? of 10 B (limit 0 B)"},
      {TESK_CLIP_TEXT, 0, nullptr},
  };
  for (const Case &c : refused) {
    EXPECT_EQ(tesk_clip_offer(a.clip, c.kind, data.data(), c.len), 0u);
    if (c.log) {
      EXPECT_NE(a.logged(c.log), 0u) << c.log;
    }
  }
  EXPECT_EQ(tesk_clip_offer(a.clip, TESK_CLIP_TEXT, nullptr, 10), 0u);
  EXPECT_EQ(tesk_clip_offer(a.clip, TESK_CLIP_TEXT, data.data(), TESK_CLIP_TEXT_MAX), 1u);
  EXPECT_EQ(tesk_clip_offer(a.clip, TESK_CLIP_PNG, data.data(), TESK_CLIP_PNG_MAX), 2u);
  EXPECT_NE(a.logged("clipboard: #1 superseded before it was acknowledged"), 0u);
  tesk_clip_set_session(a.clip, 2, 1376);
  EXPECT_NE(a.logged("clipboard: #2 dropped (session changed)"), 0u);
  EXPECT_EQ(tesk_clip_offer(a.clip, TESK_CLIP_TEXT, data.data(), 5), 3u);
  tesk_clip_set_session(a.clip, 0, 1376);
  EXPECT_NE(a.logged("clipboard: #3 dropped (session ended)"), 0u);
  tesk_clip_config none{};
  EXPECT_EQ(tesk_clip_create(&none), nullptr);
  EXPECT_EQ(tesk_clip_create(nullptr), nullptr);
  tesk_clip_destroy(nullptr);
}

// The receiving side fed by hand; what it sends is captured.
class ClipReceiverThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    peer.out = [this](const Packet &p) {
      std::lock_guard<std::mutex> lk(mu);
      sent.push_back(p);
    };
  }
  void chunk(uint32_t session, uint32_t item, uint8_t kind, uint32_t total, uint32_t offset, uint32_t len) {
    std::vector<uint8_t> data(len);
    for (uint32_t i = 0; i < len; ++i) data[i] = uint8_t((offset + i) * 7);
    Packet p(21 + len);
    tesk_header hdr{TESK_PKT_CLIPBOARD, 0, session};
    tesk_clip_chunk c{item, kind, total, offset};
    ASSERT_EQ(tesk_encode_clipboard(p.data(), p.size(), &hdr, &c, data.data(), len), p.size());
    EXPECT_EQ(tesk_clip_receive(peer.clip, p.data(), p.size()), 1);
  }
  // Decodes the acknowledgements sent so far and forgets them.
  std::vector<tesk_clip_ack> acks() {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<tesk_clip_ack> out;
    for (auto &p : sent) {
      tesk_clip_ack a;
      EXPECT_EQ(tesk_decode_clipboard_ack(p.data(), p.size(), &a), 0);
      EXPECT_EQ(p[4], 5);  // the receiver's session
      out.push_back(a);
    }
    sent.clear();
    return out;
  }
  zz_test::FakeClock clock;
  Peer peer;
  std::mutex mu;
  std::vector<Packet> sent;
};

TEST_F(ClipReceiverThreads, ListsMissingRangesThatFitOnePacket) {
  struct Case {
    uint64_t max_packet;
    unsigned listed;
  } cases[] = {{100, 10}, {1376, 64}, {20, 1}};
  for (const Case &c : cases) {
    tesk_clip_set_session(peer.clip, 5, c.max_packet);
    // 100 holes of 10 bytes: chunks of 90 bytes every 100 bytes, then the final chunk.
    for (uint32_t off = 0; off < 10000; off += 100) chunk(5, 1, TESK_CLIP_TEXT, 10005, off, 90);
    chunk(5, 1, TESK_CLIP_TEXT, 10005, 10000, 5);
    auto got = acks();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].item, 1u);
    EXPECT_EQ(got[0].status, 1);
    ASSERT_EQ(got[0].range_count, c.listed);
    for (unsigned i = 0; i < c.listed; ++i) {
      EXPECT_EQ(got[0].ranges[i].offset, 90 + 100 * i);
      EXPECT_EQ(got[0].ranges[i].length, 10u);
    }
    tesk_clip_set_session(peer.clip, 6, c.max_packet);  // forget the item
  }
  // A run that reaches the end of the item is the last one listed.
  tesk_clip_set_session(peer.clip, 5, 1376);
  chunk(5, 2, TESK_CLIP_TEXT, 1000, 100, 100);
  chunk(5, 2, TESK_CLIP_TEXT, 1000, 999, 1);
  auto got = acks();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].range_count, 2);
  EXPECT_EQ(got[0].ranges[0].offset, 0u);
  EXPECT_EQ(got[0].ranges[0].length, 100u);
  EXPECT_EQ(got[0].ranges[1].offset, 200u);
  EXPECT_EQ(got[0].ranges[1].length, 799u);
}

TEST_F(ClipReceiverThreads, DeliversOnceAndRepeatsTheAnswerToProbes) {
  tesk_clip_set_session(peer.clip, 5, 1376);
  chunk(7, 1, TESK_CLIP_TEXT, 10, 0, 10);  // another session: ignored
  EXPECT_TRUE(acks().empty());
  chunk(5, 1, TESK_CLIP_TEXT, 2000, 1355, 645);
  chunk(5, 1, TESK_CLIP_PNG, 2000, 0, 1355);  // kind differs from the item's: ignored
  EXPECT_EQ(acks().size(), 1u);               // status 1 for the final chunk
  chunk(5, 1, TESK_CLIP_TEXT, 2000, 0, 1355);
  chunk(5, 1, TESK_CLIP_TEXT, 2000, 1355, 645);  // a probe after completion
  chunk(5, 1, TESK_CLIP_TEXT, 2000, 0, 1355);    // a late duplicate: no answer
  auto got = acks();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].status, 0);
  EXPECT_EQ(got[1].status, 0);
  ASSERT_EQ(peer.delivered_count(), 1u);
  std::lock_guard<std::mutex> lk(peer.mu);
  ASSERT_EQ(peer.delivered[0].data.size(), 2000u);
  for (uint32_t i = 0; i < 2000; ++i) ASSERT_EQ(peer.delivered[0].data[i], uint8_t(i * 7));
}

TEST_F(ClipReceiverThreads, RefusesItemsItCannotTake) {
  tesk_clip_set_session(peer.clip, 5, 1376);
  struct Case {
    uint32_t item;
    uint8_t kind;
    uint32_t total;
    const char *log;
  } cases[] = {
      {1, 3, 10, "clipboard: rejecting #1: ? of 10 B"},
      {2, TESK_CLIP_TEXT, TESK_CLIP_TEXT_MAX + 1, "clipboard: rejecting #2: text of 1048577 B"},
  };
  for (const Case &c : cases) {
    chunk(5, c.item, c.kind, c.total, c.total - 1, 1);
    chunk(5, c.item, c.kind, c.total, c.total - 1, 1);  // the sender's probe
    auto got = acks();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].status, 2);
    EXPECT_EQ(got[1].status, 2);
    EXPECT_NE(peer.logged(c.log), 0u) << c.log;
  }
  // A newer item replaces one in progress; the older one's chunks are ignored.
  chunk(5, 3, TESK_CLIP_TEXT, 100, 0, 50);
  chunk(5, 4, TESK_CLIP_TEXT, 60, 0, 60);
  EXPECT_NE(peer.logged("clipboard: incoming #3 (50 of 100 B) replaced by #4"), 0u);
  chunk(5, 3, TESK_CLIP_TEXT, 100, 50, 50);
  EXPECT_EQ(peer.delivered_count(), 1u);
  EXPECT_EQ(tesk_clip_receive(peer.clip, nullptr, 0), 0);
  Packet audio(20, 0);
  audio[0] = TESK_MAGIC, audio[1] = TESK_VERSION_PLAIN, audio[2] = TESK_PKT_AUDIO;
  EXPECT_EQ(tesk_clip_receive(peer.clip, audio.data(), audio.size()), 0);
}

}  // namespace
