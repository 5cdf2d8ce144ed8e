/*
 * Tests host-and-port parsing through tesk_net_resolve, relay server and relay list resolution,
 * and the background resolver thread, mostly against FakeNames, which installs itself as the
 * library's name resolver for as long as it lives. FakeNames answers from a fixed map, logs every
 * host it is asked for, and can hold lookups behind a gate so a test can catch the thread in the
 * middle of a lookup. Reports and ClientLog gather callback output under a mutex and let a test
 * wait, for at most five seconds, for a count or a given line. The thread tests read
 * tesk_resolver_threads as a baseline before starting a resolver, then use threads_end to confirm
 * their threads ended.
 */
#include <gtest/gtest.h>
#include <tesk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::string text(const tesk_rv_endpoint &e) {
  char buf[64];
  tesk_addr_format(buf, sizeof buf, &e);
  return buf;
}

// A name service the test controls: fixed answers, a call log, and a gate that
// holds every lookup until it is opened.
class FakeNames {
 public:
  FakeNames() {
    // The captureless lambda gets this back through the user pointer and forwards to resolve, so
    // the installed hook is only valid while this object lives.
    hook_ = {[](void *user, const char *host, tesk_rv_endpoint *out) {
               return static_cast<FakeNames *>(user)->resolve(host, out);
             },
             this};
    tesk_set_name_resolver(&hook_);
  }
  ~FakeNames() {
    // Opening the gate first releases any lookup still blocked in resolve, so it does not sit out
    // its ten-second wait before the hook is removed.
    open_gate();
    tesk_set_name_resolver(nullptr);
  }

  void answer(const std::string &name, const char *addr) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[name] = addr;
  }
  void close_gate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_open_ = false;
  }
  void open_gate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_open_ = true;
    changed_.notify_all();
  }
  // Waits (bounded) until count lookups have started.
  bool wait_calls(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns false if five seconds pass with fewer than count lookups logged.
    return changed_.wait_for(lock, 5s, [&] { return calls_.size() >= count; });
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  // Logs the host and notifies before waiting, so wait_calls sees that a lookup has begun even
  // while the gate holds it. The gate wait is capped at ten seconds, after which the lookup
  // proceeds anyway. Unknown names return -1.
  int resolve(const char *host, tesk_rv_endpoint *out) {
    std::unique_lock<std::mutex> lock(mutex_);
    calls_.push_back(host);
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [&] { return gate_open_; });
    auto it = answers_.find(host);
    if (it == answers_.end()) return -1;
    // Answers carry a port to show that callers set their own.
    return tesk_addr_parse(out, it->second.c_str(), 1);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> answers_;
  std::vector<std::string> calls_;
  // Starts open, so lookups answer at once unless a test calls close_gate.
  bool gate_open_ = true;
  tesk_name_resolver hook_;
};

// Every case uses default port 9876: text without a port gets 9876, an explicit port wins, and a
// port must be all digits from 1 to 65535.
TEST(NetResolve, TextForms) {
  FakeNames names;
  names.answer("relay.test", "192.0.2.10");
  names.answer("six.test", "2001:db8::10");
  struct Case {
    const char *text;
    const char *want;  // nullptr: refused
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1:9876"},
      {"192.0.2.1:80", "192.0.2.1:80"},
      {"::1", "[::1]:9876"},  // a bare IPv6 literal, not a name with a port
      {"[2001:db8::1]:5", "[2001:db8::1]:5"},
      {"relay.test", "192.0.2.10:9876"},
      {"relay.test:7000", "192.0.2.10:7000"},
      {"relay.test:65535", "192.0.2.10:65535"},
      {"six.test:1", "[2001:db8::10]:1"},
      {"relay.test:0", nullptr},
      {"relay.test:65536", nullptr},
      {"relay.test:99999999999", nullptr},
      {"relay.test:", nullptr},
      {"relay.test:+80", nullptr},
      {"relay.test:8o", nullptr},
      {":80", nullptr},
      {"", nullptr},
      {"unknown.test", nullptr},
  };
  for (const Case &c : cases) {
    tesk_rv_endpoint out;
    // Filling with 0x5a lets a refused case prove the call set family to zero instead of leaving
    // stale bytes.
    memset(&out, 0x5a, sizeof out);
    int rc = tesk_net_resolve(c.text, 9876, &out);
    if (c.want) {
      ASSERT_EQ(rc, 0) << c.text;
      EXPECT_EQ(text(out), c.want) << c.text;
    } else {
      EXPECT_EQ(rc, -1) << c.text;
      EXPECT_EQ(out.family, 0) << c.text;
    }
  }
  // Literals never reach the name service; the failures above that have no
  // valid name part never do either.
  for (const std::string &call : names.calls()) {
    EXPECT_TRUE(call == "relay.test" || call == "six.test" || call == "unknown.test") << call;
  }

  // Adding one "x" makes 256 characters, which must be refused, so the accepted length stops at
  // 255.
  const std::string longest = std::string(250, 'a') + ".test";  // 255 characters
  names.answer(longest, "192.0.2.11");
  tesk_rv_endpoint out;
  EXPECT_EQ(tesk_net_resolve(longest.c_str(), 1, &out), 0);
  EXPECT_EQ(tesk_net_resolve((longest + "x").c_str(), 1, &out), -1);
  // A null text is refused like an empty one.
  EXPECT_EQ(tesk_net_resolve(nullptr, 1, &out), -1);
}

TEST(NetResolve, SystemResolverPrefersIpv4) {
  // Only where the hosts file answers localhost itself: no query leaves the machine.
  std::ifstream hosts("/etc/hosts");
  std::string line;
  bool listed = false;
  while (std::getline(hosts, line)) {
    listed = listed || (line.rfind("127.0.0.1", 0) == 0 && line.find("localhost") != std::string::npos);
  }
  if (!listed) GTEST_SKIP() << "the hosts file does not list localhost";
  tesk_rv_endpoint out;
  ASSERT_EQ(tesk_net_resolve("localhost:4000", 9876, &out), 0);
  EXPECT_EQ(text(out), "127.0.0.1:4000");
}

// Builds a server with port 9877 and the one-byte key "k" unless told otherwise; a refusal is a
// non-fatal failure naming the host, and the server is returned regardless.
tesk_relay_server relay(const char *host, uint16_t port = 9877, const char *key = "k") {
  tesk_relay_server s;
  EXPECT_EQ(tesk_relay_server_set(&s, host, port, reinterpret_cast<const uint8_t *>(key), strlen(key)), 0) << host;
  return s;
}

TEST(RelayResolve, ServersAndLists) {
  FakeNames names;
  names.answer("a.test", "192.0.2.1");
  names.answer("b.test", "2001:db8::2");

  tesk_relay_server s = relay("a.test", 7000);
  ASSERT_EQ(tesk_relay_resolve(&s), 0);
  EXPECT_EQ(text(s.endpoint), "192.0.2.1:7000");
  s = relay("2001:db8::9", 7001);
  ASSERT_EQ(tesk_relay_resolve(&s), 0);
  EXPECT_EQ(text(s.endpoint), "[2001:db8::9]:7001");
  // Emptying the host in place leaves nothing to resolve, so the call fails.
  s.host[0] = 0;
  EXPECT_EQ(tesk_relay_resolve(&s), -1);
  s = relay("a.test");
  // Port 0 is refused, and the failure clears the endpoint to family 0.
  s.port = 0;
  EXPECT_EQ(tesk_relay_resolve(&s), -1);
  EXPECT_EQ(s.endpoint.family, 0);

  tesk_relay_config cfg = {};
  // Each call reassigns s and passes its address, reusing one variable for all four servers.
  ASSERT_GE(tesk_relay_config_add(&cfg, &(s = relay("a.test"))), 0);
  ASSERT_GE(tesk_relay_config_add(&cfg, &(s = relay("gone.test"))), 0);
  ASSERT_GE(tesk_relay_config_add(&cfg, &(s = relay("b.test"))), 0);
  ASSERT_GE(tesk_relay_config_add(&cfg, &(s = relay("gone2.test"))), 0);
  // A failure keeps the address found before.
  ASSERT_EQ(tesk_addr_parse(&cfg.servers[3].endpoint, "198.51.100.3", 9877), 0);
  EXPECT_EQ(tesk_relay_config_resolve(&cfg), 3);
  EXPECT_EQ(text(cfg.servers[0].endpoint), "192.0.2.1:9877");
  EXPECT_EQ(cfg.servers[1].endpoint.family, 0);
  EXPECT_EQ(text(cfg.servers[2].endpoint), "[2001:db8::2]:9877");
  EXPECT_EQ(text(cfg.servers[3].endpoint), "198.51.100.3:9877");
}

// ---------------------------------------------------------------------------
// The resolver thread.

struct Report {
  // Each report keeps the name and port the thread was asked about, so tests can check which
  // configured servers were looked up.
  std::string host;
  uint16_t port;
  std::string endpoint;  // empty: did not resolve
};

// Collects reports; flags any that arrives once the owner has stopped the resolver.
struct Reports {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Report> list;
  std::atomic<bool> stopped{false};
  std::atomic<int> after_stop{0};

  static void report(void *user, const char *host, uint16_t port, const tesk_rv_endpoint *ep) {
    auto *self = static_cast<Reports *>(user);
    // Checked before taking the lock, so a report that begins after the owner sets stopped is
    // counted even if it never gets the lock first.
    if (self->stopped.load()) self->after_stop.fetch_add(1);
    std::lock_guard<std::mutex> lock(self->mutex);
    // A null endpoint means the name failed, recorded as an empty string.
    self->list.push_back({host, port, ep ? text(*ep) : ""});
    self->arrived.notify_all();
  }
  bool wait(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, 5s, [&] { return list.size() >= count; });
  }
  std::vector<Report> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return list;
  }
};

// Waits (bounded) until every resolver thread this test started has ended.
bool threads_end(int baseline) {
  // Polls every millisecond and gives up after five seconds.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (tesk_resolver_threads() > baseline) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ResolverThreads, NothingToResolveStartsNothing) {
  Reports reports;
  tesk_relay_config cfg = {};
  tesk_relay_server s;
  ASSERT_GE(tesk_relay_config_add(&cfg, &(s = relay("192.0.2.1"))), 0);
  ASSERT_GE(tesk_relay_config_add(&cfg, &(s = relay("2001:db8::1"))), 0);
  // Both entries are literals, so there is no name to look up and no thread starts.
  EXPECT_EQ(tesk_resolver_start(&cfg, Reports::report, &reports), nullptr);
  EXPECT_EQ(tesk_resolver_start(nullptr, Reports::report, &reports), nullptr);
  ASSERT_GE(tesk_relay_config_add(&cfg, &(s = relay("a.test"))), 0);
  // Once a name is present, a null callback is still refused.
  EXPECT_EQ(tesk_resolver_start(&cfg, nullptr, &reports), nullptr);
  // Stopping a null resolver must be accepted without effect.
  tesk_resolver_stop(nullptr);
}

TEST(ResolverThreads, ReportsEachDistinctNameWithItsPort) {
  const int baseline = tesk_resolver_threads();
  FakeNames names;
  names.answer("a.test", "192.0.2.1");
  names.answer("A.test", "192.0.2.2");
  Reports reports;
  tesk_relay_config cfg = {};
  // Setting count and filling servers by index bypasses tesk_relay_config_add.
  cfg.count = 6;
  cfg.servers[0] = relay("a.test", 7000);
  cfg.servers[1] = relay("192.0.2.50", 7000);  // literal: never resolved
  cfg.servers[2] = relay("a.test", 7000);      // the same name twice is resolved once
  cfg.servers[3] = relay("a.test", 7001);      // another port is another server
  cfg.servers[4] = relay("A.test", 7000);      // names compare case-sensitively
  cfg.servers[5] = relay("gone.test", 7000);
  tesk_resolver *r = tesk_resolver_start(&cfg, Reports::report, &reports);
  ASSERT_NE(r, nullptr);
  // Six entries give four distinct name and port pairs to look up; reports arrive in configuration
  // order, as want lists them.
  ASSERT_TRUE(reports.wait(4));
  // Give a wrongly repeated report the chance to show up before stopping.
  std::this_thread::sleep_for(50ms);
  tesk_resolver_stop(r);
  // Set only after stop returns, so any report counted in after_stop arrived too late.
  reports.stopped = true;
  const std::vector<Report> got = reports.snapshot();
  ASSERT_EQ(got.size(), 4u);
  const Report want[] = {{"a.test", 7000, "192.0.2.1:7000"},
                         {"a.test", 7001, "192.0.2.1:7001"},
                         {"A.test", 7000, "192.0.2.2:7000"},
                         {"gone.test", 7000, ""}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].host, want[i].host) << i;
    EXPECT_EQ(got[i].port, want[i].port) << i;
    EXPECT_EQ(got[i].endpoint, want[i].endpoint) << i;
  }
  EXPECT_TRUE(threads_end(baseline));
  EXPECT_EQ(reports.after_stop.load(), 0);
}

TEST(ResolverThreads, StopReturnsAtOnceWhileResolutionBlocksAndDropsTheResult) {
  const int baseline = tesk_resolver_threads();
  FakeNames names;
  names.answer("slow.test", "192.0.2.1");
  // With the gate closed, the lookup blocks inside FakeNames until the test opens it.
  names.close_gate();
  Reports reports;
  tesk_relay_config cfg = {};
  cfg.count = 1;
  cfg.servers[0] = relay("slow.test");
  tesk_resolver *r = tesk_resolver_start(&cfg, Reports::report, &reports);
  ASSERT_NE(r, nullptr);
  // Waiting for the call guarantees stop lands while the thread is inside the lookup.
  ASSERT_TRUE(names.wait_calls(1));

  auto t0 = std::chrono::steady_clock::now();
  tesk_resolver_stop(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  reports.stopped = true;
  // Stop returned without joining, so the blocked thread is still counted.
  EXPECT_EQ(tesk_resolver_threads(), baseline + 1);  // still blocked, not joined

  names.open_gate();
  ASSERT_TRUE(threads_end(baseline));  // the thread freed the resolver and ended
  // The lookup completed after stop, and its result must be discarded.
  EXPECT_TRUE(reports.snapshot().empty());
}

TEST(ResolverThreads, StopWakesASleepingThread) {
  const int baseline = tesk_resolver_threads();
  FakeNames names;
  names.answer("a.test", "192.0.2.1");
  Reports reports;
  tesk_relay_config cfg = {};
  cfg.count = 1;
  cfg.servers[0] = relay("a.test");
  tesk_resolver *r = tesk_resolver_start(&cfg, Reports::report, &reports);
  ASSERT_NE(r, nullptr);
  // The first report shows the thread has finished its pass and is waiting before the next.
  ASSERT_TRUE(reports.wait(1));
  // The next lookup is two minutes away; stopping must not wait for it.
  auto t0 = std::chrono::steady_clock::now();
  tesk_resolver_stop(r);
  ASSERT_TRUE(threads_end(baseline));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // Only the first pass reported; stopping produced no further report.
  EXPECT_EQ(reports.snapshot().size(), 1u);
}

TEST(ResolverThreads, NoReportOnceStopHasReturned) {
  // Stop races the first report many times over; a report never follows stop.
  const int baseline = tesk_resolver_threads();
  FakeNames names;
  names.answer("a.test", "192.0.2.1");
  // Fifty rounds with a fresh Reports each time; gone.test gives every round a second report that
  // could race with stop.
  for (int round = 0; round < 50; ++round) {
    Reports reports;
    tesk_relay_config cfg = {};
    cfg.count = 2;
    cfg.servers[0] = relay("a.test");
    cfg.servers[1] = relay("gone.test");
    tesk_resolver *r = tesk_resolver_start(&cfg, Reports::report, &reports);
    ASSERT_NE(r, nullptr);
    // Odd rounds delay by 50 microseconds per round, round 7 waiting 350, so stop lands at varying
    // points; even rounds stop at once.
    if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
    tesk_resolver_stop(r);
    reports.stopped = true;
    ASSERT_TRUE(threads_end(baseline)) << round;
    EXPECT_EQ(reports.after_stop.load(), 0) << round;
  }
}

// A client object learns its relay server's address from the resolver.
struct ClientLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  static void line(void *user, const char *text) {
    auto *self = static_cast<ClientLog *>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->lines.push_back(text);
    self->changed.notify_all();
  }
  // Each wake rescans every line, so the wanted line may have arrived before the wait began.
  bool wait_for(const std::string &want) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 5s, [&] {
      for (const std::string &l : lines)
        if (l == want) return true;
      return false;
    });
  }
};

TEST(ResolverThreads, ClientObjectReceivesTheAddress) {
  const int baseline = tesk_resolver_threads();
  FakeNames names;
  names.answer("relay.test", "192.0.2.7");
  ClientLog log;
  tesk_client_config cfg = {};
  ASSERT_EQ(tesk_keypair_generate(&cfg.identity), 0);
  cfg.name = "viewer";
  cfg.relays.count = 2;
  cfg.relays.servers[0] = relay("relay.test", 7000);
  cfg.relays.servers[1] = relay("gone.test", 7000);
  // Nothing is sent in this test, so send ignores its arguments.
  cfg.send = [](void *, const tesk_rv_endpoint *, const uint8_t *, size_t) {};
  cfg.log = ClientLog::line;
  cfg.user = &log;
  tesk_client *client = tesk_client_create(&cfg);
  ASSERT_NE(client, nullptr);
  tesk_resolver *r = tesk_resolver_start_client(client, &cfg.relays);
  ASSERT_NE(r, nullptr);
  // The resolver passes each result into the client, and the client reports it through cfg.log.
  EXPECT_TRUE(log.wait_for("server relay.test:7000 is at 192.0.2.7:7000"));
  EXPECT_TRUE(log.wait_for("server gone.test:7000: name did not resolve"));
  // The resolver is stopped before the client it reports into is destroyed.
  tesk_resolver_stop(r);
  tesk_client_destroy(client);
  EXPECT_TRUE(threads_end(baseline));
  // A null client is refused before any thread starts.
  EXPECT_EQ(tesk_resolver_start_client(nullptr, &cfg.relays), nullptr);
}

TEST(ResolverThreads, HostObjectReceivesTheAddress) {
  const int baseline = tesk_resolver_threads();
  FakeNames names;
  names.answer("relay.test", "192.0.2.7");
  ClientLog log;
  tesk_host_config cfg = {};
  ASSERT_EQ(tesk_keypair_generate(&cfg.identity), 0);
  cfg.name = "host";
  cfg.relays.count = 1;
  cfg.relays.servers[0] = relay("relay.test", 7000);
  cfg.send = [](void *, const tesk_rv_endpoint *, const uint8_t *, size_t) {};
  cfg.log = ClientLog::line;
  cfg.user = &log;
  // The two extra arguments are passed as null here.
  tesk_host *host = tesk_host_create(&cfg, nullptr, nullptr);
  ASSERT_NE(host, nullptr);
  tesk_resolver *r = tesk_resolver_start_host(host, &cfg.relays);
  ASSERT_NE(r, nullptr);
  // A host object logs the resolved address in the same line format as a client.
  EXPECT_TRUE(log.wait_for("server relay.test:7000 is at 192.0.2.7:7000"));
  tesk_resolver_stop(r);
  tesk_host_destroy(host);
  EXPECT_TRUE(threads_end(baseline));
  EXPECT_EQ(tesk_resolver_start_host(nullptr, &cfg.relays), nullptr);
}

}  // namespace
