// LanSearch: replies parsed, merged, cleaned and capped; broadcast targets
// from the adapter list; and whole searches inside a network namespace this
// test makes, with the test host on two adapters of a nested namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "session/discovery/lan_search.h"
#include "session/link_harness.h"
#include "support/fakes.h"
#include "support/held_waits.h"
#include "support/netns.h"

namespace {

using namespace zz_session_test;

// Builds an encoded DISCOVER_REPLY. The buffer is sized for the largest name, then shrunk to the
// length the encoder reports.
std::vector<uint8_t> reply(uint32_t nonce, uint32_t id, const std::string &name, uint16_t port = 0,
                           uint8_t in_use = 0, uint16_t w = 1920, uint16_t h = 1080) {
  tesk_discover_reply r{};
  r.nonce = nonce;
  r.host_id = id;
  r.port = port;
  r.width = w;
  r.height = h;
  r.in_use = in_use;
  r.name_len = uint8_t(name.size());
  memcpy(r.name, name.data(), name.size());
  std::vector<uint8_t> out(TESK_DISCOVER_REPLY_MIN_SIZE + TESK_MAX_NAME_LEN);
  const tesk_header hdr{TESK_PKT_DISCOVER_REPLY, 0, 0};
  out.resize(tesk_encode_discover_reply(out.data(), out.size(), &hdr, &r));
  return out;
}

constexpr uint32_t kNonce = 0xA1B2C3D4;
constexpr uint32_t kSource = 0xC0A80114;  // 192.168.1.20

// discovery_add_reply returns -1 on rejection, 1 when it adds a record and 0 when it merges into
// one. It rejects a wrong nonce, source 0, a host_id equal to the last argument, a truncated or
// non-reply packet, and null data. With the last argument 8, id 7 is accepted.
TEST(LanSearch, RepliesAreCheckedBeforeTheyCount) {
  std::vector<DiscoveredHost> list;
  const auto good = reply(kNonce, 7, "desk");
  EXPECT_EQ(discovery_add_reply(list, good.data(), good.size(), kNonce + 1, kSource, 0), -1);  // another search
  EXPECT_EQ(discovery_add_reply(list, good.data(), good.size(), kNonce, 0, 0), -1);            // source 0.0.0.0
  EXPECT_EQ(discovery_add_reply(list, good.data(), good.size(), kNonce, kSource, 7), -1);      // our own host
  EXPECT_EQ(discovery_add_reply(list, good.data(), good.size() - 1, kNonce, kSource, 0), -1);  // cut short
  uint8_t discover[TESK_DISCOVER_SIZE];
  const tesk_header dh{TESK_PKT_DISCOVER, 0, 0};
  tesk_encode_discover(discover, sizeof discover, &dh, kNonce);
  EXPECT_EQ(discovery_add_reply(list, discover, sizeof discover, kNonce, kSource, 0), -1);  // not a reply
  EXPECT_EQ(discovery_add_reply(list, nullptr, 0, kNonce, kSource, 0), -1);
  EXPECT_TRUE(list.empty());

  ASSERT_EQ(discovery_add_reply(list, good.data(), good.size(), kNonce, kSource, 8), 1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].lan_id, 7u);
  EXPECT_EQ(list[0].ipv4, kSource);
  // A reply port of 0 is replaced by kDiscoveryPort.
  EXPECT_EQ(list[0].port, kDiscoveryPort);  // 0 in the reply
  EXPECT_EQ(list[0].screen_width, 1920);
  EXPECT_EQ(list[0].name, "desk");
}

// Records are keyed by host_id. The second reply (same id, other source) returns 0: address and
// port stay from the first, while in_use, name and screen size take the newer values.
TEST(LanSearch, TheSameHostOnTwoAdaptersIsOneRecordWithItsFirstAddress) {
  std::vector<DiscoveredHost> list;
  const auto first = reply(kNonce, 7, "desk", 9000, 0, 1920, 1080);
  const auto second = reply(kNonce, 7, "desk renamed", 9001, 1, 2560, 1440);
  ASSERT_EQ(discovery_add_reply(list, first.data(), first.size(), kNonce, kSource, 0), 1);
  ASSERT_EQ(discovery_add_reply(list, second.data(), second.size(), kNonce, 0x0A000002, 0), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ipv4, kSource);
  EXPECT_EQ(list[0].port, 9000);
  EXPECT_TRUE(list[0].in_use);
  EXPECT_EQ(list[0].name, "desk renamed");
  EXPECT_EQ(list[0].screen_width, 2560);
  EXPECT_EQ(list[0].screen_height, 1440);
}

// One space replaces each control byte (three bytes give three spaces), DEL, and the three-byte
// right-to-left override. An empty name becomes "Mac", and valid UTF-8 such as é passes through.
// The literal is split after \x7f because a hex escape would otherwise also swallow the hex digit
// b.
TEST(LanSearch, NamesAreCleanedOfControlAndBidiCharacters) {
  struct Case {
    std::string sent;
    std::string shown;
  } cases[] = {
      {"", "Mac"},
      {"\x01\x02\x1f", "   "},
      {"a\x7f" "b", "a b"},
      {"evil\xE2\x80\xAEtxt.exe", "evil txt.exe"},  // right-to-left override
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const Case &c : cases) {
    std::vector<DiscoveredHost> list;
    const auto r = reply(kNonce, 1, c.sent);
    ASSERT_EQ(discovery_add_reply(list, r.data(), r.size(), kNonce, kSource, 0), 1);
    EXPECT_EQ(list[0].name, c.shown) << c.sent;
  }
}

// Past kDiscoveryMaxHosts, new ids are dropped. Id 3 still merges (returns 0) and keeps index 2,
// since records stay in arrival order.
TEST(LanSearch, DistinctHostsAreCappedButKnownOnesStillMerge) {
  std::vector<DiscoveredHost> list;
  for (uint32_t id = 1; id <= kDiscoveryMaxHosts + 50; ++id) {
    const auto r = reply(kNonce, id, "h");
    discovery_add_reply(list, r.data(), r.size(), kNonce, kSource, 0);
  }
  EXPECT_EQ(list.size(), kDiscoveryMaxHosts);
  const auto again = reply(kNonce, 3, "renamed", 0, 1);
  EXPECT_EQ(discovery_add_reply(list, again.data(), again.size(), kNonce, kSource, 0), 0);
  EXPECT_EQ(list[2].name, "renamed");
}

// Adapters given to the library's enumerator seam.
std::vector<tesk_net_adapter_addr> g_adapters;
// The enumerator seam is a plain function with a context pointer (nullptr here), so the adapters
// come from a global. At most max entries are copied, and the count is returned.
int list_test_adapters(void *, tesk_net_adapter_addr *out, int max) {
  const int n = std::min<int>(max, int(g_adapters.size()));
  std::copy_n(g_adapters.begin(), n, out);
  return n;
}

// Address bytes go in most-significant first. The mask for prefix 24 is 0xFFFFFF00. Prefix 0 is
// handled apart because shifting a 32-bit value by 32 is undefined.
tesk_net_adapter_addr adapter(const char *name, uint32_t addr, int prefix, bool up = true, bool loopback = false) {
  tesk_net_adapter_addr a{};
  snprintf(a.name, sizeof a.name, "%s", name);
  a.up = up;
  a.loopback = loopback;
  a.addr[0] = uint8_t(addr >> 24);
  a.addr[1] = uint8_t(addr >> 16);
  a.addr[2] = uint8_t(addr >> 8);
  a.addr[3] = uint8_t(addr);
  a.mask = prefix ? 0xFFFFFFFFu << (32 - prefix) : 0;
  return a;
}

TEST(LanSearch, TargetsAreTheLimitedBroadcastAndEachUsableDirectedOne) {
  g_adapters = {
      adapter("eth0", 0xC0A80114, 24),         // 192.168.1.20/24 -> .255
      adapter("eth1", 0x0A000001, 30),         // 10.0.0.1/30 -> 10.0.0.3
      adapter("p2p", 0x0A000100, 31),          // /31: none
      adapter("host", 0x0A000200, 32),         // /32: none
      adapter("eth0:1", 0xC0A80115, 24),       // same broadcast once
      adapter("down", 0xAC100001, 16, false),  // not up
      adapter("lo", 0x7F000001, 8, true, true),
      adapter("odd", 0x7F000002, 8),           // 127/8 on a non-loopback adapter
      adapter("zero", 0, 8),
      adapter("mcast", 0xE0000001, 8),
      adapter("wide", 0x01020304, 1),          // /1 -> 127.255.255.255
  };
  const tesk_net_adapter_source source{list_test_adapters, nullptr};
  tesk_net_set_adapter_source(&source);
  const std::vector<uint32_t> targets = discovery_targets();
  // The process-wide source is restored before the check, so the fake never outlives this test.
  tesk_net_set_adapter_source(nullptr);
  EXPECT_EQ(targets, (std::vector<uint32_t>{0xFFFFFFFFu, 0xC0A801FFu, 0x0A000003u, 0x7FFFFFFFu}));
}

// ---------------------------------------------------------------------------
// Whole searches in a network namespace of the test's own.

// Records the mailbox's messages by wParam.
struct Messages {
  // The mailbox callback may be called from the search's thread while the test reads, so both
  // sides lock.
  std::mutex mutex;
  std::vector<intptr_t> wparams;
  platform::MailboxPtr mailbox() {
    return platform::Mailbox::to_function([this](uint32_t message, intptr_t w, intptr_t) {
      // Only discovery messages count. As the checks below read them, wParam 1 reports a changed
      // list and 0 the end of the search.
      if (message != platform::kMsgDiscovery) return;
      std::lock_guard<std::mutex> lock(mutex);
      wparams.push_back(w);
    });
  }
  std::vector<intptr_t> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return wparams;
  }
  // Polls every 10 ms for an end message (wParam 0), and returns false if the timeout passes
  // first.
  bool wait_end(int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      const auto w = get();
      if (std::find(w.begin(), w.end(), 0) != w.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// Learns the nonce of the next DISCOVER seen on port 9876 and answers it with
// a reply of another search and a flood of made-up hosts.
void flood(int fd, int hosts, std::atomic<bool> *done) {
  uint8_t buf[64];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  pollfd p{fd, POLLIN, 0};
  // With no DISCOVER within 3 s, it returns without setting done, and the test's check of done
  // fails.
  if (poll(&p, 1, 3000) <= 0) return;
  const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
  uint32_t nonce = 0;
  if (n <= 0 || tesk_decode_discover(buf, size_t(n), &nonce) != 0) return;
  auto send = [&](const std::vector<uint8_t> &r) {
    sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&from), from_len);
  };
  // The reply to nonce+1 uses id 5; the test later checks that no host with id 5 was recorded.
  send(reply(nonce + 1, 5, "another search"));
  for (int i = 0; i < hosts; ++i) {
    send(reply(nonce, uint32_t(1000 + i), "flood"));
    // Paces the burst; the test needs at least 100 of these replies to be received.
    if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  *done = true;
}

// Returns system's status, which is 0 when the shell command succeeds.
int run(const std::string &cmd) { return system(cmd.c_str()); }

TEST(LanSearchThreads, SearchesEveryNetworkOfANamespaceOfItsOwn) {
  ZZ_IN_OWN_NETWORK_NAMESPACE(60000);
  ASSERT_TRUE(zz_test::only_loopback()) << "not in a namespace of this test's own";
  // The host in a namespace nested in this one, on three adapters:
  // 10.1.0.0/24, 10.2.0.0/30 and the /31 10.3.0.0, each a veth pair.
  const std::string name = "Lab\x01PC\xE2\x80\xAE" "gpj.exe";
  // The shell prints its own pid, then execs unshare -n with ZZ_TEST_HOST as $0. The host
  // therefore runs under that pid in a new network namespace, which the veth peers and nsenter
  // address by pid.
  zz_test::ChildProcess host({"/bin/sh", "-c", "echo pid $$; exec unshare -n \"$0\" \"$@\"", ZZ_TEST_HOST, "--bind",
                              "0.0.0.0", "--port", "9876", "--lan-id", "77", "--lan-name", name, "--max-seconds",
                              "40"});
  std::string line;
  ASSERT_TRUE(host.wait_line("pid", 5000, &line));
  // Strips the "pid " prefix.
  const std::string pid = line.substr(4);
  // Wiring starts only after the host has printed its "host" line.
  ASSERT_TRUE(host.wait_line("host", 10000));
  const std::string in_host = "nsenter -t " + pid + " -n ";
  ASSERT_EQ(run("ip link set lo up && "
                "ip link add va0 type veth peer name vb0 netns " + pid + " && "
                "ip link add va1 type veth peer name vb1 netns " + pid + " && "
                "ip link add va2 type veth peer name vb2 netns " + pid + " && "
                "ip addr add 10.1.0.1/24 dev va0 && ip addr add 10.2.0.1/30 dev va1 && "
                "ip addr add 10.3.0.0/31 dev va2 && "
                "ip link set va0 up && ip link set va1 up && ip link set va2 up && "
                // 255.255.255.255 needs a route.
                "ip route add default dev va0"),
            0);
  ASSERT_EQ(run(in_host + "sh -c 'ip link set lo up && ip addr add 10.1.0.2/24 dev vb0 && "
                          "ip addr add 10.2.0.2/30 dev vb1 && ip addr add 10.3.0.1/31 dev vb2 && "
                          "ip link set vb0 up && ip link set vb1 up && ip link set vb2 up'"),
            0);

  const std::vector<uint32_t> want_targets = {0xFFFFFFFFu, 0x0A0100FFu, 0x0A020003u};
  std::vector<uint32_t> targets;
  // This retries for up to 3 s (300 × 10 ms).
  for (int i = 0; i < 300 && targets != want_targets; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    targets = discovery_targets();  // veth links come up a moment after
  }
  EXPECT_EQ(targets, want_targets) << "a /30 gives its broadcast, a /31 none";

  {
    SCOPED_TRACE("the host is found once though it answers on two adapters");
    Messages m;
    LanSearch search;
    search.start(m.mailbox());
    ASSERT_TRUE(m.wait_end(3000));
    search.stop();
    const auto hosts = search.results();
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0].lan_id, 77u);
    // Either address is accepted: the first reply to arrive sets it, and which adapter answers
    // first varies.
    EXPECT_TRUE(hosts[0].ipv4 == 0x0A010002u || hosts[0].ipv4 == 0x0A020002u) << hosts[0].ipv4;
    EXPECT_EQ(hosts[0].port, 9876);
    EXPECT_EQ(hosts[0].name, "Lab PC gpj.exe");
    EXPECT_EQ(hosts[0].screen_width, 1920);
    const auto w = m.get();
    // At least one changed message, exactly one end, and the end comes last.
    EXPECT_GE(std::count(w.begin(), w.end(), 1), 1);
    EXPECT_EQ(std::count(w.begin(), w.end(), 0), 1);
    EXPECT_EQ(w.back(), 0);
    // The host saw the search on both of its networks.
    bool via0 = false, via1 = false;
    std::string l;
    // Reads the host's log until both sources appear or one wait goes a second with no line. rfind
    // at position 0 is a prefix test.
    while (!(via0 && via1) && host.wait_line("discover", 1000, &l)) {
      via0 |= l.rfind("discover from=10.1.0.1:", 0) == 0;
      via1 |= l.rfind("discover from=10.2.0.1:", 0) == 0;
    }
    EXPECT_TRUE(via0 && via1);
  }
  {
    SCOPED_TRACE("a host with this process's own id is left out");
    Messages m;
    LanSearch search;
    // The host's id 77 now matches the own id, so its replies are rejected and only the end is
    // posted.
    search.set_own_host_id_for_tests(77);
    search.start(m.mailbox());
    ASSERT_TRUE(m.wait_end(3000));
    search.stop();
    EXPECT_TRUE(search.results().empty());
    EXPECT_EQ(m.get(), std::vector<intptr_t>{0});
  }
  {
    SCOPED_TRACE("a flood of made-up hosts stays bounded; a reply to another search is ignored");
    // Bound in this namespace on port 9876, this socket receives the search's own broadcasts, so
    // flood can learn the nonce.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(9876);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
    std::atomic<bool> flooded{false};
    std::thread flooder(flood, fd, 10000, &flooded);
    Messages m;
    LanSearch search;
    search.start(m.mailbox());
    ASSERT_TRUE(m.wait_end(5000));
    search.stop();
    flooder.join();
    close(fd);
    EXPECT_TRUE(flooded.load());
    const auto hosts = search.results();
    EXPECT_LE(hosts.size(), kDiscoveryMaxHosts);
    // Fewer than 100 would mean the flood barely reached the search, which would make the cap
    // check meaningless.
    EXPECT_GE(hosts.size(), 100u) << "the flood did not reach the search";
    EXPECT_TRUE(std::none_of(hosts.begin(), hosts.end(), [](const DiscoveredHost &h) { return h.lan_id == 5; }));
    // Nobody read the list in between: one "changed" message, then the end.
    EXPECT_EQ(m.get(), (std::vector<intptr_t>{1, 0}));
  }
  {
    SCOPED_TRACE("nothing is posted once stop returns");
    Messages m;
    LanSearch search;
    search.start(m.mailbox());
    // Gives the search time to be mid-run before stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto t0 = std::chrono::steady_clock::now();
    search.stop();
    // The thread looks at stop every kDiscoveryPollMs; returning within 100 ms is
    // a quiet machine's figure, judged on request (ZZ_REALTIME=1). Its logic is
    // judged in every run on a fake clock (below).
    const auto stop_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (getenv("ZZ_REALTIME")) {
      EXPECT_LT(stop_ms, 100);
    }
    EXPECT_FALSE(search.running());
    const auto before = m.get();
    // After waiting past the search's normal length, nothing new must appear, and never an end
    // message.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(m.get(), before);
    EXPECT_EQ(std::count(before.begin(), before.end(), 0), 0);
  }
  host.stop();
}

// The on-request figure above, in simulated time: the search's waits are
// taken on a fake clock, and stop arrives at the start of a wait 200 ms in
// (the worst moment). The thread must look at stop again within one poll
// interval rather than sleep on towards its next send round or the search's end.
TEST(LanSearchThreads, StopEndsTheSearchWithinOnePollIntervalOfSimulatedTime) {
  ZZ_IN_OWN_NETWORK_NAMESPACE(30000);  // its broadcasts stay in the namespace
  ASSERT_TRUE(zz_test::only_loopback()) << "not in a namespace of this test's own";
  zz_test::FakeClock clock;
  constexpr uint64_t kStopAfterMs = 200;
  // HeldWaits blocks the search's wait that begins 200 ms into fake time until release.
  zz_test::HeldWaits held(clock, kStopAfterMs);
  Messages m;
  LanSearch search;
  // Each wait of the search goes through held, so time passes only on the fake clock. The callback
  // returns 0 and never reports anything received.
  search.set_wait_for_tests([&](int, int timeout_ms) {
    held.wait(timeout_ms);
    return 0;
  });
  search.start(m.mailbox());
  ASSERT_TRUE(held.wait_held(std::chrono::seconds(10))) << "the search never waited";
  // Stop runs on another thread because the search's thread is held. The loop waits for the stop
  // request before release, so the held wait ends after stop was asked for.
  std::thread stopper([&] { search.stop(); });
  while (!search.stop_requested()) std::this_thread::yield();
  held.release();
  stopper.join();

  EXPECT_FALSE(search.running());
  // Fake time from the held wait to the thread's end must stay within one poll interval.
  EXPECT_LE(clock.now() - held.held_at_us(), uint64_t(kDiscoveryPollMs) * 1000) << "stop waited out a longer sleep";
  // No single wait the search asked for may be longer than kDiscoveryPollMs.
  for (int w : held.waits()) EXPECT_LE(w, kDiscoveryPollMs);
  const auto posted = m.get();
  // A search ended by stop must not post its end message.
  EXPECT_EQ(std::count(posted.begin(), posted.end(), 0), 0) << "a stopped search posted its end";
}

}  // namespace
