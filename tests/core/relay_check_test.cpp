/*
 * Runs tesk_relay_check against a UDP relay faked on loopback, then checks the return code, the
 * reported round trip, the time the check took and how many lookups the relay counted. FakeRelay
 * owns one socket, or two when it answers from another port, plus a background thread that reads
 * datagrams while the test body calls the check. The table test builds a fresh server for each
 * case and always queries it with a record keyed "net-key". The second test covers results that
 * come back before anything is sent: 2 when the host name does not resolve, and 3 for a null or
 * incomplete record.
 */
#include <gtest/gtest.h>
#include <tesk.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A relay server on 127.0.0.1 that answers LOOKUPs with ERR "not found" under
// its network key. It can ignore the first lookups, answer under another key or
// from another port, or answer with the wrong request id.
class FakeRelay {
 public:
  // ignore_first is how many LOOKs are counted but left unanswered, and id_shift is added to the
  // request id of each reply. thread_ is started at the end of the body, after every member has
  // its value, because run() reads the sockets and keys straight away.
  FakeRelay(const char *key, const char *reply_key, int ignore_first, bool from_other_port, uint32_t id_shift)
      : ignore_first_(ignore_first), id_shift_(id_shift) {
    tesk_rv_endpoint lo;
    EXPECT_EQ(tesk_addr_parse(&lo, "127.0.0.1", 0), 0);
    socket_ = tesk_udp_open(4, &lo, 0);
    // When the reply comes from the same port, other_ stays TESK_INVALID_SOCKET. The destructor
    // closes it anyway.
    other_ = from_other_port ? tesk_udp_open(4, &lo, 0) : TESK_INVALID_SOCKET;
    // Each key is derived from its text the same way. A reply_key different from key makes replies
    // that the client's tag check refuses, while lookups still decode here.
    tesk_rv_net_key(net_key_, key, strlen(key));
    tesk_rv_net_key(reply_key_, reply_key, strlen(reply_key));
    thread_ = std::thread([this] { run(); });
  }
  ~FakeRelay() {
    // done_ is set before the join, so run() leaves its loop at its next short wait. The sockets
    // are closed only after the join, so the thread never touches a closed socket.
    done_ = true;
    thread_.join();
    tesk_udp_close(socket_);
    tesk_udp_close(other_);
  }
  uint16_t port() const { return tesk_udp_local_port(socket_); }
  int lookups() const { return lookups_.load(); }

 private:
  void run() {
    uint8_t buf[2048];
    // Bounded: ends with the test, and in any case after 10 s.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done_ && std::chrono::steady_clock::now() < deadline) {
      // The wait is short, so done_ is read again often. Any result other than 1 means there is
      // nothing to read yet.
      if (tesk_udp_wait(&socket_, 1, 10) != 1) continue;
      tesk_rv_endpoint from;
      int n = tesk_udp_recv(socket_, buf, sizeof buf, &from);
      tesk_rv_msg msg;
      // A datagram that fails to decode under net_key_, or that is not a LOOK, is dropped without
      // being counted. That is why a client using another key leaves lookups at 0.
      if (n <= 0 || tesk_rv_decode(buf, size_t(n), net_key_, &msg) != 0 || msg.type != TESK_PKT_RV_LOOK) continue;
      // fetch_add returns the count from before the increment. With ignore_first 2, lookups 0 and
      // 1 are dropped and the third one, which sees 2, is answered, so the server ends with 3
      // lookups.
      if (lookups_.fetch_add(1) < ignore_first_) continue;
      tesk_rv_msg err = {};
      err.type = TESK_PKT_RV_ERR;
      err.status = 1;
      // A non-zero shift, such as 3, gives a request id the client never sent.
      err.request_id = msg.request_id + id_shift_;
      size_t len = tesk_rv_encode(buf, sizeof buf, reply_key_, &err);
      // The reply goes back to the sender's endpoint. When other_ exists it leaves from that
      // socket, so its source port differs from the one the client wrote to.
      tesk_udp_send(other_ != TESK_INVALID_SOCKET ? other_ : socket_, &from, buf, int(len));
    }
  }

  tesk_socket socket_, other_;
  uint8_t net_key_[32];
  uint8_t reply_key_[32];
  int ignore_first_;
  uint32_t id_shift_;
  std::atomic<bool> done_{false};
  std::atomic<int> lookups_{0};
  std::thread thread_;
};

tesk_relay_server relay(const char *host, uint16_t port, const char *key) {
  tesk_relay_server s;
  // A record that tesk_relay_server_set refuses fails the calling test, but the record is still
  // returned.
  EXPECT_EQ(tesk_relay_server_set(&s, host, port, reinterpret_cast<const uint8_t *>(key), strlen(key)), 0);
  return s;
}

TEST(RelayCheckThreads, Outcomes) {
  struct Case {
    const char *name;
    const char *server_key;
    const char *reply_key;
    int ignore_first;
    bool from_other_port;
    uint32_t id_shift;
    int want;
    int want_lookups;  // the lookups the server saw
  };
  // want is the check's return code: 0 when an answer is accepted, 1 when none arrives within the
  // budget. In the failing cases the client's key matches, and the server counts three lookups
  // within the 300 budget, so the check sends more than once before it gives up.
  const Case cases[] = {
      {"answers", "net-key", "net-key", 0, false, 0, 0, 1},
      {"answers the third lookup", "net-key", "net-key", 2, false, 0, 0, 3},
      {"another key: lookups fail the tag", "other-key", "other-key", 0, false, 0, 1, 0},
      {"answers fail the tag", "net-key", "other-key", 0, false, 0, 1, 3},
      {"answers from another port", "net-key", "net-key", 0, true, 0, 1, 3},
      {"answers a request never sent", "net-key", "net-key", 0, false, 3, 1, 3},
  };
  for (const Case &c : cases) {
    FakeRelay server(c.server_key, c.reply_key, c.ignore_first, c.from_other_port, c.id_shift);
    tesk_relay_server s = relay("127.0.0.1", server.port(), "net-key");
    // rtt is filled with a non-zero value beforehand, so both writes show: a positive value on
    // success, and zero on failure.
    uint32_t rtt = 12345;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tesk_relay_check(&s, 300, &rtt), c.want) << c.name;
    auto took = std::chrono::steady_clock::now() - t0;
    if (c.want == 0) {
      EXPECT_GT(rtt, 0u) << c.name;
      EXPECT_LT(rtt, 300000u) << c.name;
    } else {
      EXPECT_EQ(rtt, 0u) << c.name;
      // A failed check spends its whole 300 budget, so it takes at least 290 ms and well under a
      // second.
      EXPECT_GE(took, 290ms) << c.name;
      EXPECT_LT(took, 1s) << c.name;
    }
    // The check returns once its budget is spent; the server's thread may read its
    // last lookup a little later on a busy machine (the wait is a bound for a hang).
    for (auto until = std::chrono::steady_clock::now() + 5s;
         server.lookups() < c.want_lookups && std::chrono::steady_clock::now() < until;)
      std::this_thread::yield();
    EXPECT_EQ(server.lookups(), c.want_lookups) << c.name;
  }
}

TEST(RelayCheck, RefusedBeforeSending) {
  struct NoNames {
    // The resolver refuses every name, so "relay.test" can never become an endpoint and the check
    // returns 2.
    static int resolve(void *, const char *, tesk_rv_endpoint *) { return -1; }
  };
  tesk_name_resolver none = {NoNames::resolve, nullptr};
  tesk_set_name_resolver(&none);
  tesk_relay_server named = relay("relay.test", 9877, "k");
  uint32_t rtt = 5;
  EXPECT_EQ(tesk_relay_check(&named, 100, &rtt), 2);
  EXPECT_EQ(rtt, 0u);
  // The default resolver is put back so that later tests resolve names normally.
  tesk_set_name_resolver(nullptr);

  tesk_relay_server no_key = relay("127.0.0.1", 9877, "k");
  // The key length must be between 1 and 128: both 0 and 129 give 3, as do a null record, port 0
  // and an empty host.
  no_key.key_len = 0;
  EXPECT_EQ(tesk_relay_check(&no_key, 100, nullptr), 3);
  no_key.key_len = 129;
  EXPECT_EQ(tesk_relay_check(&no_key, 100, nullptr), 3);
  EXPECT_EQ(tesk_relay_check(nullptr, 100, &rtt), 3);
  tesk_relay_server no_port = relay("127.0.0.1", 9877, "k");
  no_port.port = 0;
  EXPECT_EQ(tesk_relay_check(&no_port, 100, nullptr), 3);
  tesk_relay_server no_host = relay("127.0.0.1", 9877, "k");
  no_host.host[0] = 0;
  EXPECT_EQ(tesk_relay_check(&no_host, 100, nullptr), 3);
}

}  // namespace
