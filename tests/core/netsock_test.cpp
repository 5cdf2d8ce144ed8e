/*
 * Tests the UDP and address layer over real loopback sockets. It covers sockaddr conversion,
 * sending and receiving over IPv4, IPv6 and dual-stack sockets, waiting, arrival stamps, granted
 * buffer sizes, and the listing of local IPv4 endpoints. The endpoint tests inject an adapter list
 * through tesk_net_set_adapter_source, and the fixture removes it in TearDown so later tests see
 * the system again. Sockets opened through the Sockets helper are closed when the test ends, even
 * after an early assertion. Tests that need IPv6 skip when such a socket cannot be opened.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <tesk.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace {

// port applies only when the text has none. A parse failure is reported with the text but does not
// stop the test.
tesk_rv_endpoint ep(const char *text, uint16_t port = 0) {
  tesk_rv_endpoint e;
  EXPECT_EQ(tesk_addr_parse(&e, text, port), 0) << text;
  return e;
}

std::string text(const tesk_rv_endpoint &e) {
  char buf[64];
  tesk_addr_format(buf, sizeof buf, &e);
  return buf;
}

// Closes the sockets a test opened, also when an assertion ends it early.
struct Sockets {
  std::vector<tesk_socket> list;
  ~Sockets() {
    for (tesk_socket s : list) tesk_udp_close(s);
  }
  // A null bind_text passes no bind endpoint. Only sockets that opened are recorded for closing.
  tesk_socket open(int family, const char *bind_text = nullptr) {
    tesk_rv_endpoint bind_ep;
    if (bind_text) bind_ep = ep(bind_text);
    tesk_socket s = tesk_udp_open(family, bind_text ? &bind_ep : nullptr, 0);
    if (s != TESK_INVALID_SOCKET) list.push_back(s);
    return s;
  }
};

// The address a peer uses to reach s over IPv4 loopback, with the port the system gave s.
tesk_rv_endpoint loopback4(tesk_socket s) { return ep("127.0.0.1", tesk_udp_local_port(s)); }

// Waits for the datagram that was just sent over loopback.
int recv_soon(tesk_socket s, uint8_t *buf, int cap, tesk_rv_endpoint *from) {
  // A timeout returns -2, which keeps it apart from tesk_udp_recv's own -1.
  if (tesk_udp_wait(&s, 1, 1000) != 1) return -2;
  return tesk_udp_recv(s, buf, cap, from);
}

// The first socket in the system to ask for arrival stamps turns them on a
// moment later, in a kernel worker; a datagram that passes before then is
// stamped when it is read. Sends probes until one is stamped on arrival, read
// without the code under test. False if that never happens.
bool kernel_stamps_arrivals(tesk_socket from, tesk_socket to) {
  const tesk_rv_endpoint dest = loopback4(to);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const auto real_ns = [] {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  const uint8_t probe = 0;
  while (std::chrono::steady_clock::now() < give_up) {
    if (tesk_udp_send(from, &dest, &probe, 1) != 0 || tesk_udp_wait(&to, 1, 10000) != 1) return false;
    // The realtime clock is used because SCM_TIMESTAMPNS stamps are realtime. Spinning 100000 ns
    // past queued means a stamp taken at read time falls after queued.
    const int64_t queued = real_ns();
    while (real_ns() <= queued + 100000) {
    }
    uint8_t buf[16];
    iovec iov = {buf, sizeof buf};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Reads through recvmsg directly to get the control message. Any stamp at or before queued was
    // taken on arrival.
    if (recvmsg(to, &msg, 0) != 1) return false;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec at;
      memcpy(&at, CMSG_DATA(c), sizeof at);
      if (int64_t(at.tv_sec) * 1000000000 + at.tv_nsec <= queued) return true;
    }
  }
  return false;
}

// Returns -1 when the file is missing or does not start with a number.
long read_long(const char *path) {
  std::ifstream in(path);
  long value = -1;
  in >> value;
  return value;
}

TEST(NetAddr, ToSockaddr) {
  struct Case {
    const char *addr;
    int dual;
    size_t cap;
    int want_len;
    int want_family;
    const char *want_bytes;  // as the sockaddr holds them, formatted as an endpoint
  };
  // Without dual mode an IPv4 endpoint needs a 16-byte sockaddr_in. With dual mode it is mapped
  // into a 28-byte sockaddr_in6, and a smaller cap gives 0. IPv6 endpoints come out the same
  // either way.
  const Case cases[] = {
      {"192.0.2.1:9876", 0, sizeof(sockaddr_in), 16, AF_INET, "192.0.2.1:9876"},
      {"192.0.2.1:9876", 0, sizeof(sockaddr_in) - 1, 0, 0, nullptr},
      {"192.0.2.1:9876", 1, sizeof(sockaddr_in6), 28, AF_INET6, "192.0.2.1:9876"},
      {"192.0.2.1:9876", 1, sizeof(sockaddr_in), 0, 0, nullptr},
      {"[2001:db8::5]:443", 0, sizeof(sockaddr_in6), 28, AF_INET6, "[2001:db8::5]:443"},
      {"[2001:db8::5]:443", 1, sizeof(sockaddr_in6), 28, AF_INET6, "[2001:db8::5]:443"},
  };
  for (const Case &c : cases) {
    sockaddr_storage sa;
    // The 0xAB fill shows that flowinfo and scope id are written as zero, not left over from
    // before.
    memset(&sa, 0xAB, sizeof sa);
    tesk_rv_endpoint in = ep(c.addr);
    int len = tesk_addr_to_sockaddr(&in, reinterpret_cast<sockaddr *>(&sa), c.cap, c.dual);
    ASSERT_EQ(len, c.want_len) << c.addr << " dual " << c.dual << " cap " << c.cap;
    if (!len) continue;
    EXPECT_EQ(sa.ss_family, c.want_family) << c.addr;
    if (c.want_family == AF_INET6) {
      sockaddr_in6 in6;
      memcpy(&in6, &sa, sizeof in6);
      EXPECT_EQ(in6.sin6_flowinfo, 0u);
      EXPECT_EQ(in6.sin6_scope_id, 0u);
      // A mapped IPv4 address starts with ten zero bytes and two 0xff bytes. Reading it back gives
      // plain IPv4 text again, as want_bytes shows.
      if (in.family == 4) {
        const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        EXPECT_EQ(memcmp(in6.sin6_addr.s6_addr, mapped, 12), 0);
      }
    }
    tesk_rv_endpoint back;
    ASSERT_EQ(tesk_addr_from_sockaddr(&back, reinterpret_cast<sockaddr *>(&sa), len), 0);
    EXPECT_EQ(text(back), c.want_bytes);
  }
  tesk_rv_endpoint none = {};
  sockaddr_storage sa;
  // An endpoint with family 0 converts to nothing.
  EXPECT_EQ(tesk_addr_to_sockaddr(&none, reinterpret_cast<sockaddr *>(&sa), sizeof sa, 1), 0);
}

TEST(NetAddr, FromSockaddrRefusesShortAndForeign) {
  sockaddr_in in = {};
  in.sin_family = AF_INET;
  in.sin_port = htons(80);
  in.sin_addr.s_addr = htonl(0x7f000001);
  tesk_rv_endpoint out;
  EXPECT_EQ(tesk_addr_from_sockaddr(&out, reinterpret_cast<sockaddr *>(&in), sizeof in), 0);
  EXPECT_EQ(out.port, 80);
  // After the 0xff fill, a short length still leaves family and port at 0 along with the -1.
  memset(&out, 0xff, sizeof out);
  EXPECT_EQ(tesk_addr_from_sockaddr(&out, reinterpret_cast<sockaddr *>(&in), sizeof in - 1), -1);
  EXPECT_EQ(out.family, 0);
  EXPECT_EQ(out.port, 0);

  sockaddr_in6 in6 = {};
  in6.sin6_family = AF_INET6;
  EXPECT_EQ(tesk_addr_from_sockaddr(&out, reinterpret_cast<sockaddr *>(&in6), sizeof in6 - 1), -1);

  sockaddr_un un = {};
  un.sun_family = AF_UNIX;
  // A Unix socket address is refused.
  EXPECT_EQ(tesk_addr_from_sockaddr(&out, reinterpret_cast<sockaddr *>(&un), sizeof un), -1);
}

TEST(Udp, DualStackSocketSeesIpv4SendersAsFamily4) {
  Sockets socks;
  // Family 6 with no bind address; if it cannot open, the machine has no IPv6 and the test skips.
  tesk_socket dual = socks.open(6);
  if (dual == TESK_INVALID_SOCKET) GTEST_SKIP() << "no IPv6 on this machine";
  tesk_socket v4 = socks.open(4, "127.0.0.1");
  ASSERT_NE(v4, TESK_INVALID_SOCKET);

  const uint8_t ping[] = {1, 2, 3};
  // A null destination is refused.
  EXPECT_EQ(tesk_udp_send(v4, nullptr, ping, 3), -1);
  tesk_rv_endpoint to_dual = ep("127.0.0.1", tesk_udp_local_port(dual));
  ASSERT_EQ(tesk_udp_send(v4, &to_dual, ping, 3), 0);
  uint8_t buf[16];
  tesk_rv_endpoint from;
  ASSERT_EQ(recv_soon(dual, buf, sizeof buf, &from), 3);
  // The sender reaches the dual-stack socket, yet it is reported as v4's IPv4 endpoint rather than
  // a mapped IPv6 one.
  EXPECT_EQ(text(from), text(loopback4(v4)));

  // And back: the dual-stack socket reaches an IPv4 peer through a mapped address.
  const uint8_t pong[] = {9, 8};
  // from is a family 4 endpoint, and the family 6 socket still sends to it.
  ASSERT_EQ(tesk_udp_send(dual, &from, pong, 2), 0);
  ASSERT_EQ(recv_soon(v4, buf, sizeof buf, &from), 2);
  EXPECT_EQ(from.family, 4);
  EXPECT_EQ(from.port, tesk_udp_local_port(dual));
  EXPECT_EQ(memcmp(buf, pong, 2), 0);
}

TEST(Udp, Ipv6LoopbackRoundTrip) {
  Sockets socks;
  tesk_socket a = socks.open(6, "::1");
  tesk_socket b = socks.open(6, "::1");
  if (a == TESK_INVALID_SOCKET || b == TESK_INVALID_SOCKET) GTEST_SKIP() << "no IPv6 loopback";
  tesk_rv_endpoint to = ep("::1", tesk_udp_local_port(b));
  const uint8_t data[] = {0x50, 1, 2};
  ASSERT_EQ(tesk_udp_send(a, &to, data, 3), 0);
  uint8_t buf[8];
  tesk_rv_endpoint from;
  ASSERT_EQ(recv_soon(b, buf, sizeof buf, &from), 3);
  EXPECT_EQ(from.family, 6);
  EXPECT_EQ(text(from), text(ep("::1", tesk_udp_local_port(a))));
}

TEST(Udp, SendFailures) {
  Sockets socks;
  tesk_socket v4 = socks.open(4, "127.0.0.1");
  ASSERT_NE(v4, TESK_INVALID_SOCKET);
  const uint8_t data[4] = {};
  tesk_rv_endpoint v6 = ep("[::1]:9");
  tesk_rv_endpoint none = {};
  // Refused: an IPv6 destination on an IPv4 socket, an empty endpoint, a negative length, an
  // invalid socket, and 70000 bytes, more than one UDP datagram can hold.
  EXPECT_EQ(tesk_udp_send(v4, &v6, data, 4), -1);  // an IPv6 address on an IPv4 socket
  EXPECT_EQ(tesk_udp_send(v4, &none, data, 4), -1);
  tesk_rv_endpoint self = loopback4(v4);
  EXPECT_EQ(tesk_udp_send(v4, &self, data, -1), -1);
  EXPECT_EQ(tesk_udp_send(TESK_INVALID_SOCKET, &self, data, 4), -1);
  std::vector<uint8_t> too_big(70000);
  EXPECT_EQ(tesk_udp_send(v4, &self, too_big.data(), int(too_big.size())), -1);
}

TEST(Udp, EmptySocketReturnsAtOnceAndWaitTimesOut) {
  Sockets socks;
  tesk_socket s = socks.open(4, "127.0.0.1");
  ASSERT_NE(s, TESK_INVALID_SOCKET);
  uint8_t buf[64];
  tesk_rv_endpoint from;
  auto t0 = std::chrono::steady_clock::now();
  // recv does not block on an empty socket: it returns -1 at once and clears from.
  EXPECT_EQ(tesk_udp_recv(s, buf, sizeof buf, &from), -1);
  EXPECT_EQ(from.family, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(tesk_udp_wait(&s, 1, 30), 0);
  // The check allows 5 ms of slack on the 30 ms timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(25));
}

TEST(Udp, TruncatedDatagramIsRefusedAndTheNextOneArrivesWhole) {
  Sockets socks;
  tesk_socket a = socks.open(4, "127.0.0.1");
  tesk_socket b = socks.open(4, "127.0.0.1");
  ASSERT_NE(a, TESK_INVALID_SOCKET);
  ASSERT_NE(b, TESK_INVALID_SOCKET);
  tesk_rv_endpoint to = loopback4(b);
  std::vector<uint8_t> big(100, 0x11), small(20, 0x22);
  ASSERT_EQ(tesk_udp_send(a, &to, big.data(), 100), 0);
  ASSERT_EQ(tesk_udp_send(a, &to, small.data(), 20), 0);
  uint8_t buf[50];
  tesk_rv_endpoint from;
  // The 100-byte datagram does not fit in 50 bytes, so recv returns -1 and the datagram is gone.
  // The next read gets the 20-byte one whole.
  EXPECT_EQ(recv_soon(b, buf, sizeof buf, &from), -1);
  ASSERT_EQ(recv_soon(b, buf, sizeof buf, &from), 20);
  EXPECT_EQ(memcmp(buf, small.data(), 20), 0);
  // Exactly the capacity still fits.
  ASSERT_EQ(tesk_udp_send(a, &to, big.data(), 50), 0);
  EXPECT_EQ(recv_soon(b, buf, sizeof buf, &from), 50);
}

TEST(Udp, ADatagramReadLateKeepsTheTimeItArrivedNotTheTimeItWasRead) {
  Sockets socks;
  tesk_socket a = socks.open(4, "127.0.0.1"), b = socks.open(4, "127.0.0.1");
  ASSERT_NE(a, TESK_INVALID_SOCKET);
  ASSERT_NE(b, TESK_INVALID_SOCKET);
  ASSERT_TRUE(kernel_stamps_arrivals(a, b)) << "the kernel never stamped a datagram on arrival";
  const uint8_t msg[3] = {1, 2, 3};
  const uint64_t before_send = tesk_now_us();
  const tesk_rv_endpoint to = loopback4(b);
  ASSERT_EQ(tesk_udp_send(a, &to, msg, 3), 0);
  ASSERT_EQ(tesk_udp_wait(&b, 1, 10000), 1);
  // Queued by now; read only once the clock has moved on.
  const uint64_t queued = tesk_now_us();
  // Spinning 1000 us puts the read well after queued + 1, so a stamp taken at read time would fail
  // the check below. Both bounds allow one microsecond of slack.
  while (tesk_now_us() <= queued + 1000) {
  }
  uint8_t buf[16];
  tesk_rv_endpoint from;
  uint64_t arrival = 0;
  ASSERT_EQ(tesk_udp_recv_at(b, buf, sizeof buf, &from, &arrival), 3);
  EXPECT_GE(arrival + 1, before_send);
  EXPECT_LE(arrival, queued + 1) << "the time of the read, not of the arrival";
  // Nothing waiting: no datagram and no time.
  EXPECT_EQ(tesk_udp_recv_at(b, buf, sizeof buf, &from, &arrival), -1);
  // recv_at sets arrival to 0 when nothing is read.
  EXPECT_EQ(arrival, 0u);
}

TEST(Udp, GrantedBufferSizesAreReadBackAndLogged) {
  std::vector<std::string> lines;
  // The captureless lambda converts to the plain function pointer the log struct holds, and user
  // points at lines.
  tesk_net_log log = {[](void *user, const char *line) { static_cast<std::vector<std::string> *>(user)->push_back(line); },
                      &lines};
  tesk_net_set_log(&log);
  Sockets socks;
  tesk_socket s = socks.open(4);
  // The log is removed right after open, so lines holds only what this one open reported.
  tesk_net_set_log(nullptr);
  ASSERT_NE(s, TESK_INVALID_SOCKET);
  int rcv = 0, snd = 0;
  ASSERT_EQ(tesk_udp_buffer_sizes(s, &rcv, &snd), 0);
  // The kernel grants what was asked up to its cap.
  long rmax = read_long("/proc/sys/net/core/rmem_max");
  long wmax = read_long("/proc/sys/net/core/wmem_max");
  if (rmax > 0) {
    // Each size must equal TESK_UDP_BUFFER_BYTES capped at the system maximum. When the /proc
    // value cannot be read, that check is skipped.
    EXPECT_EQ(rcv, std::min<long>(rmax, TESK_UDP_BUFFER_BYTES));
  }
  if (wmax > 0) {
    EXPECT_EQ(snd, std::min<long>(wmax, TESK_UDP_BUFFER_BYTES));
  }
  // Open logs exactly one line, naming both granted sizes.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("receive buffer " + std::to_string(rcv) + " bytes"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("send buffer " + std::to_string(snd) + " bytes"), std::string::npos) << lines[0];
  EXPECT_EQ(tesk_udp_buffer_sizes(TESK_INVALID_SOCKET, &rcv, &snd), -1);
}

TEST(Udp, OpenBindsWhereAsked) {
  Sockets socks;
  tesk_socket s = socks.open(4, "127.0.0.1");
  ASSERT_NE(s, TESK_INVALID_SOCKET);
  uint16_t port = tesk_udp_local_port(s);
  EXPECT_NE(port, 0);
  // The same port again is taken.
  tesk_rv_endpoint lo = ep("127.0.0.1");
  // Binding the port that s already holds fails.
  EXPECT_EQ(tesk_udp_open(4, &lo, port), TESK_INVALID_SOCKET);
  // An IPv6 bind address on an IPv4 socket cannot be converted.
  tesk_rv_endpoint v6 = ep("::1");
  EXPECT_EQ(tesk_udp_open(4, &v6, 0), TESK_INVALID_SOCKET);
  // An invalid socket reports port 0, and closing one is accepted.
  EXPECT_EQ(tesk_udp_local_port(TESK_INVALID_SOCKET), 0);
  tesk_udp_close(TESK_INVALID_SOCKET);
}

TEST(Udp, WaitWatchesAtMost64DistinctSockets) {
  Sockets socks;
  std::vector<tesk_socket> watched;
  // On the first pass the socket is added a second time, along with an invalid socket. Neither
  // takes one of the TESK_UDP_WAIT_MAX places, so watched holds TESK_UDP_WAIT_MAX + 1 distinct
  // sockets in two more entries.
  for (int i = 0; i < TESK_UDP_WAIT_MAX + 1; ++i) {
    tesk_socket s = socks.open(4, "127.0.0.1");
    ASSERT_NE(s, TESK_INVALID_SOCKET);
    watched.push_back(s);
    if (i == 0) {
      watched.push_back(s);  // a duplicate takes no place
      watched.push_back(TESK_INVALID_SOCKET);
    }
  }
  tesk_socket sender = socks.open(4, "127.0.0.1");
  const uint8_t byte = 7;
  // Readable: the 64th distinct socket counts, the 65th is left out.
  tesk_rv_endpoint to64 = loopback4(watched[watched.size() - 2]);
  tesk_rv_endpoint to65 = loopback4(watched.back());
  ASSERT_EQ(tesk_udp_send(sender, &to65, &byte, 1), 0);
  // Only the socket past the limit is readable, so the wait runs out its 50 ms and returns 0.
  EXPECT_EQ(tesk_udp_wait(watched.data(), int(watched.size()), 50), 0);
  ASSERT_EQ(tesk_udp_send(sender, &to64, &byte, 1), 0);
  EXPECT_EQ(tesk_udp_wait(watched.data(), int(watched.size()), 1000), 1);
}

// ---------------------------------------------------------------------------
// Local endpoints over an injected adapter list.

struct Adapter {
  // up defaults to true and loopback to false. Only IPv4 addresses work here, since the source
  // copies four address bytes.
  const char *name;
  const char *addr;
  int prefix;
  bool wireless;
  bool up = true;
  bool loopback = false;
};

// Fixture that feeds a chosen adapter list to tesk_net_local_endpoints.
class LocalEndpoints : public ::testing::Test {
 protected:
  void TearDown() override { tesk_net_set_adapter_source(nullptr); }

  void use(std::vector<Adapter> adapters, bool failing = false) {
    adapters_ = std::move(adapters);
    failing_ = failing;
    // The callback finds the fixture through user, so adapters_ and source_ must live as long as
    // the source is set. Both are fixture members, and TearDown removes the source. It returns -1
    // when failing_ is set and writes at most max entries.
    source_ = {[](void *user, tesk_net_adapter_addr *out, int max) {
                 auto *self = static_cast<LocalEndpoints *>(user);
                 if (self->failing_) return -1;
                 int n = 0;
                 for (const Adapter &a : self->adapters_) {
                   if (n == max) break;
                   tesk_net_adapter_addr &o = out[n++];
                   memset(&o, 0, sizeof o);
                   snprintf(o.name, sizeof o.name, "%s", a.name);
                   tesk_rv_endpoint e = ep(a.addr);
                   memcpy(o.addr, e.addr, 4);
                   // Prefix 24 gives 0xffffffffull << 8, which is 0xffffff00 once cut to 32 bits.
                   // Prefix 0 stands for an unknown mask and is stored as 0.
                   o.mask = a.prefix == 0 ? 0 : uint32_t(0xffffffffull << (32 - a.prefix));
                   o.up = a.up;
                   o.loopback = a.loopback;
                   o.wireless = a.wireless;
                 }
                 return n;
               },
               this};
    tesk_net_set_adapter_source(&source_);
  }

  // Formats each returned endpoint; port is given to every one of them.
  std::vector<std::string> list(int max = 16, uint16_t port = 9876) {
    tesk_rv_endpoint out[16];
    int n = tesk_net_local_endpoints(out, max, port);
    std::vector<std::string> texts;
    for (int i = 0; i < n; ++i) texts.push_back(text(out[i]));
    return texts;
  }

  std::vector<Adapter> adapters_;
  bool failing_ = false;
  tesk_net_adapter_source source_ = {};
};

using Strings = std::vector<std::string>;

TEST_F(LocalEndpoints, ShadowedWirelessAddressIsDropped) {
  struct Case {
    std::vector<Adapter> adapters;
    Strings want;
  };
  const Case cases[] = {
      // Both on one network: only the wired address is reported, whatever the order.
      {{{"wlan0", "192.168.1.20", 24, true}, {"eth0", "192.168.1.30", 24, false}}, {"192.168.1.30:9876"}},
      {{{"eth0", "192.168.1.30", 24, false}, {"wlan0", "192.168.1.20", 24, true}}, {"192.168.1.30:9876"}},
      // Different networks: both, in the order found.
      {{{"wlan0", "10.0.0.5", 24, true}, {"eth0", "192.168.1.30", 24, false}},
       {"10.0.0.5:9876", "192.168.1.30:9876"}},
      // The wired mask decides: a /16 wired address covers a Wi-Fi /24 elsewhere in it.
      {{{"wlan0", "172.16.9.5", 24, true}, {"eth0", "172.16.1.1", 16, false}}, {"172.16.1.1:9876"}},
      {{{"wlan0", "172.16.1.5", 16, true}, {"eth0", "172.16.9.1", 24, false}},
       {"172.16.1.5:9876", "172.16.9.1:9876"}},
      // A wired address of unknown mask, or another Wi-Fi adapter, shadows nothing.
      {{{"wlan0", "192.168.1.20", 24, true}, {"eth0", "192.168.1.30", 0, false}},
       {"192.168.1.20:9876", "192.168.1.30:9876"}},
      {{{"wlan0", "192.168.1.20", 24, true}, {"wlan1", "192.168.1.21", 24, true}},
       {"192.168.1.20:9876", "192.168.1.21:9876"}},
  };
  for (const Case &c : cases) {
    use(c.adapters);
    EXPECT_EQ(list(), c.want) << c.adapters[0].addr << " / " << c.adapters[1].addr;
  }
}

TEST_F(LocalEndpoints, FiltersAndOrdersPrivateFirst) {
  // Dropped: loopback adapters whatever their address, down adapters, 127.x, 169.254.x, 0.x, and
  // an address already taken. Private addresses come first and public ones after, each group in
  // the order found.
  use({
      {"eth0", "203.0.113.5", 24, false},
      {"lo", "127.0.0.1", 8, false, true, true},
      {"eth1", "10.1.2.3", 8, false},
      {"down0", "192.168.7.7", 24, false, false},
      {"lo2", "10.9.9.9", 8, false, true, true},  // a loopback adapter with any address
      {"eth2", "169.254.3.4", 16, false},
      {"eth3", "0.1.2.3", 8, false},
      {"eth4", "127.5.5.5", 8, false},
      {"eth5", "10.1.2.3", 8, false},  // taken already
      {"eth6", "198.51.100.9", 24, false},
      {"eth7", "192.168.50.2", 24, false},
  });
  EXPECT_EQ(list(), (Strings{"10.1.2.3:9876", "192.168.50.2:9876", "203.0.113.5:9876", "198.51.100.9:9876"}));
  // max caps the count after ordering, and the port is applied to every endpoint.
  EXPECT_EQ(list(3, 1), (Strings{"10.1.2.3:1", "192.168.50.2:1", "203.0.113.5:1"}));
  EXPECT_EQ(list(1), (Strings{"10.1.2.3:9876"}));
  tesk_rv_endpoint out[1];
  EXPECT_EQ(tesk_net_local_endpoints(out, 0, 1), 0);
  // max of 0 or a null array gives 0.
  EXPECT_EQ(tesk_net_local_endpoints(nullptr, 4, 1), 0);
}

TEST_F(LocalEndpoints, OnlyTheFirstSixteenAddressesAreTaken) {
  std::vector<std::string> names;
  std::vector<Adapter> adapters;
  names.reserve(20);
  // Sixteen public addresses, then a private one that comes too late.
  for (int i = 0; i < 16; ++i) names.push_back("198.51.100." + std::to_string(i + 1));
  names.push_back("192.168.1.1");
  for (const std::string &n : names) adapters.push_back({"eth", n.c_str(), 24, false});
  use(adapters);
  // Only the first 16 addresses from the source are considered, so the private one never gets
  // sorted to the front.
  Strings got = list();
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got.front(), "198.51.100.1:9876");
  EXPECT_EQ(got.back(), "198.51.100.16:9876");
}

TEST_F(LocalEndpoints, EnumeratorFailureGivesNothing) {
  use({{"eth0", "10.0.0.1", 8, false}}, true);
  EXPECT_TRUE(list().empty());
}

TEST(LocalEndpointsSystem, NeverListsLoopbackOrLinkLocal) {
  tesk_rv_endpoint out[16];
  // On the real adapters, whatever is found must be IPv4 and carry the given port.
  int n = tesk_net_local_endpoints(out, 16, 5);
  ASSERT_GE(n, 0);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(out[i].family, 4);
    EXPECT_EQ(out[i].port, 5);
    EXPECT_NE(out[i].addr[0], 127) << text(out[i]);
    EXPECT_FALSE(out[i].addr[0] == 169 && out[i].addr[1] == 254) << text(out[i]);
  }
}

TEST(DropShadowedWireless, CompactsAllThreeArraysInOrder) {
  tesk_rv_endpoint eps[4] = {ep("192.168.1.20"), ep("10.0.0.1"), ep("192.168.1.30"), ep("192.168.1.40")};
  uint32_t masks[4] = {0xffffff00, 0xff000000, 0xffffff00, 0xffffff00};
  uint8_t wireless[4] = {1, 1, 0, 1};
  ASSERT_EQ(tesk_net_drop_shadowed_wireless(eps, masks, wireless, 4), 2);
  EXPECT_EQ(text(eps[0]), "10.0.0.1:0");
  EXPECT_EQ(text(eps[1]), "192.168.1.30:0");
  EXPECT_EQ(masks[0], 0xff000000u);
  EXPECT_EQ(masks[1], 0xffffff00u);
  EXPECT_EQ(wireless[0], 1);
  EXPECT_EQ(wireless[1], 0);
  // A count of 0 returns 0.
  EXPECT_EQ(tesk_net_drop_shadowed_wireless(eps, masks, wireless, 0), 0);
}

}  // namespace
