// One connection object shared by threads: three seal while another receives
// and ticks, all serialised by the object's lock.
#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "core/conn_fixture.h"

namespace zz_test {
namespace {

// Three threads seal viewer packets on one session while a fourth feeds the viewer 600 host-sealed
// packets, ticking and polling events after each, all on the same viewer object. A shared flag
// holds every thread until all have been created, so the calls overlap. Afterwards every incoming
// packet must have been delivered. Each sealed packet must carry a distinct 64-bit counter at
// bytes 8 to 15 and must open at the host.
class ConnThreads : public ConnFixture {};

TEST_F(ConnThreads, SealingOnThreeThreadsWhileAnotherReceives) {
  uint32_t sid = 0;
  ASSERT_NO_FATAL_FAILURE(connect_session(false, &sid));

  constexpr int kIncoming = 600;
  std::vector<std::vector<uint8_t>> incoming;
  // Sealed up front by the host, so the receiving thread only has to open them.
  for (int i = 0; i < kIncoming; ++i) {
    std::vector<uint8_t> out = host->sealed(sid, TESK_PKT_VIDEO_SHARD, 1000, uint8_t(i));
    ASSERT_FALSE(out.empty());
    incoming.push_back(std::move(out));
  }

  constexpr int kSealers = 3;
  constexpr int kPerSealer = 400;
  std::vector<std::vector<std::vector<uint8_t>>> sealed(kSealers);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSealers; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      uint8_t plain[64] = {TESK_MAGIC, TESK_VERSION_PLAIN, TESK_PKT_INPUT};
      for (int i = 0; i < kPerSealer; ++i) {
        // Byte 20 marks which thread sealed the packet. Each thread writes only its own output
        // vector, so results are not shared between threads.
        plain[20] = uint8_t(t);
        uint8_t out[128];
        tesk_rv_endpoint to{};
        size_t n = tesk_client_seal(viewer->obj, sid, plain, sizeof plain, out, sizeof out, &to);
        if (n) sealed[size_t(t)].emplace_back(out, out + n);
      }
    });
  }
  int delivered = 0;
  threads.emplace_back([&] {
    while (!go.load()) std::this_thread::yield();
    uint8_t out[2048];
    for (const auto &d : incoming) {
      size_t n = 0;
      tesk_recv_info info{};
      if (tesk_client_receive(viewer->obj, d.data(), d.size(), &host_lan, out, sizeof out, &n, &info) == 1 &&
          info.session_id == sid && n == 1000)
        ++delivered;
      tesk_client_tick(viewer->obj);
      tesk_event ev;
      tesk_client_poll_event(viewer->obj, &ev);
    }
  });
  go = true;
  for (auto &t : threads) t.join();
  EXPECT_EQ(delivered, kIncoming);

  // Every packet sealed in parallel carries its own counter and opens at the host.
  std::set<uint64_t> counters;
  size_t opened = 0;
  uint8_t out[256];
  for (const auto &per_thread : sealed) {
    ASSERT_EQ(per_thread.size(), size_t(kPerSealer));
    for (const auto &d : per_thread) {
      uint64_t c;
      memcpy(&c, d.data() + 8, 8);
      counters.insert(c);
      size_t n = 0;
      tesk_recv_info info{};
      if (tesk_host_receive(host->obj, d.data(), d.size(), &viewer_lan, out, sizeof out, &n, &info) == 1) ++opened;
    }
  }
  // 1200 distinct counters show that no two concurrent seals reused one, and every packet opened
  // despite arriving out of thread order.
  EXPECT_EQ(counters.size(), size_t(kSealers * kPerSealer));
  EXPECT_EQ(opened, size_t(kSealers * kPerSealer));
}

}  // namespace
}  // namespace zz_test
