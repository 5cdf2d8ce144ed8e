// Non-blocking UDP sockets over POSIX, dual stack where asked.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "tesk.h"

namespace {

// A kernel receive time further back than this is taken for a clock step.
constexpr int64_t kArrivalAgoMaxNs = 60LL * 1000000000;

std::mutex g_log_mutex;
tesk_net_log g_log = {};

void net_log(const char *text) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  if (g_log.line) g_log.line(g_log.user, text);
}

int socket_domain(tesk_socket s) {
  int domain = 0;
  socklen_t len = sizeof domain;
  if (getsockopt(s, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return -1;
  return domain;
}

// The kernel reports twice the size it accounts for bookkeeping; halve it to
// give the payload size that was granted.
int granted_size(tesk_socket s, int option) {
  int value = 0;
  socklen_t len = sizeof value;
  if (getsockopt(s, SOL_SOCKET, option, &value, &len) != 0) return -1;
  return value / 2;
}

}  // namespace

int tesk_net_init() {
  // Nothing to start on this system; the one-time probe tells a kernel without
  // datagram sockets from a passing shortage of descriptors.
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s >= 0) {
      close(s);
    } else if (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT || errno == ESOCKTNOSUPPORT) {
      result = -1;
    }
  });
  return result;
}

void tesk_net_set_log(const tesk_net_log *log) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log = log ? *log : tesk_net_log{};
}

tesk_socket tesk_udp_open(int family, const tesk_rv_endpoint *bind_addr, uint16_t port,
                          TeskUdpFailure *failure) {
  TeskUdpFailure unused;
  TeskUdpFailure &why = failure ? *failure : unused;
  why = TeskUdpFailure::Create;
  if (tesk_net_init() != 0) return TESK_INVALID_SOCKET;
  const bool v6 = family == 6;
  tesk_socket s = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (s < 0) return TESK_INVALID_SOCKET;
  if (v6) {
    // Set explicitly: the system default (net.ipv6.bindv6only) may say otherwise.
    int off = 0;
    if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      close(s);
      return TESK_INVALID_SOCKET;
    }
  }
  int size = TESK_UDP_BUFFER_BYTES;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // The kernel's receive time of each datagram, for arrival times that stay
  // true while datagrams wait in the queue; without it reads are timed instead.
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);

  tesk_rv_endpoint local = {};
  if (bind_addr) {
    local = *bind_addr;
  } else {
    local.family = v6 ? 6 : 4;  // all-zero address bytes: the any-address
  }
  local.port = port;
  sockaddr_storage sa;
  int sa_len = tesk_addr_to_sockaddr(&local, reinterpret_cast<sockaddr *>(&sa), sizeof sa, v6);
  if (sa_len == 0 || bind(s, reinterpret_cast<sockaddr *>(&sa), socklen_t(sa_len)) != 0) {
    why = TeskUdpFailure::Bind;
    close(s);
    return TESK_INVALID_SOCKET;
  }
  int flags = fcntl(s, F_GETFL);
  if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) {
    close(s);
    return TESK_INVALID_SOCKET;
  }
  int rcv = 0, snd = 0;
  if (tesk_udp_buffer_sizes(s, &rcv, &snd) == 0) {
    char line[128];
    snprintf(line, sizeof line, "udp port %u: receive buffer %d bytes, send buffer %d bytes (asked %d)",
             unsigned(tesk_udp_local_port(s)), rcv, snd, TESK_UDP_BUFFER_BYTES);
    net_log(line);
  }
  why = TeskUdpFailure::None;
  return s;
}

void tesk_udp_close(tesk_socket s) {
  if (s >= 0) close(s);
}

uint16_t tesk_udp_local_port(tesk_socket s) {
  if (s < 0) return 0;
  sockaddr_storage sa;
  socklen_t len = sizeof sa;
  if (getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len) != 0) return 0;
  tesk_rv_endpoint ep;
  if (tesk_addr_from_sockaddr(&ep, reinterpret_cast<sockaddr *>(&sa), int(len)) != 0) return 0;
  return ep.port;
}

int tesk_udp_buffer_sizes(tesk_socket s, int *receive, int *send) {
  if (s < 0) return -1;
  int rcv = granted_size(s, SO_RCVBUF);
  int snd = granted_size(s, SO_SNDBUF);
  if (rcv < 0 || snd < 0) return -1;
  if (receive) *receive = rcv;
  if (send) *send = snd;
  return 0;
}

int tesk_udp_send(tesk_socket s, const tesk_rv_endpoint *to, const uint8_t *data, int len) {
  if (s < 0 || !to || len < 0 || (!data && len > 0)) return -1;
  int domain = socket_domain(s);
  if (domain != AF_INET && domain != AF_INET6) return -1;
  sockaddr_storage sa;
  int sa_len = tesk_addr_to_sockaddr(to, reinterpret_cast<sockaddr *>(&sa), sizeof sa, domain == AF_INET6);
  if (sa_len == 0) return -1;
  for (;;) {
    ssize_t sent = sendto(s, data, size_t(len), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&sa), socklen_t(sa_len));
    if (sent < 0 && errno == EINTR) continue;
    return sent == ssize_t(len) ? 0 : -1;
  }
}

namespace {

// The kernel's receive time (real-time clock) as a time of tesk_now_us's
// clock: now less how long ago it was; 0 when the message carries none.
uint64_t arrival_from(msghdr *msg) {
  for (cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS || c->cmsg_len < CMSG_LEN(sizeof(timespec)))
      continue;
    timespec at, real;
    memcpy(&at, CMSG_DATA(c), sizeof at);
    const uint64_t now = tesk_now_us();
    if (clock_gettime(CLOCK_REALTIME, &real) != 0) return 0;
    const int64_t ago_ns = (int64_t(real.tv_sec) - int64_t(at.tv_sec)) * 1000000000 + (real.tv_nsec - at.tv_nsec);
    // A clock step makes it meaningless: the read time then.
    if (ago_ns < 0 || ago_ns > kArrivalAgoMaxNs) return now;
    const uint64_t ago_us = uint64_t(ago_ns) / 1000;
    return ago_us < now ? now - ago_us : now;
  }
  return 0;
}

}  // namespace

int tesk_udp_recv(tesk_socket s, uint8_t *buf, int cap, tesk_rv_endpoint *from) {
  return tesk_udp_recv_at(s, buf, cap, from, nullptr);
}

int tesk_udp_recv_at(tesk_socket s, uint8_t *buf, int cap, tesk_rv_endpoint *from, uint64_t *arrival_us) {
  if (from) memset(from, 0, sizeof *from);
  if (arrival_us) *arrival_us = 0;
  if (s < 0 || !buf || cap <= 0) return -1;
  // A burst of queued ICMP errors is skipped; the bound keeps one call short.
  for (int tries = 0; tries < 64; ++tries) {
    sockaddr_storage sa;
    iovec iov = {buf, size_t(cap)};
    msghdr msg = {};
    msg.msg_name = &sa;
    msg.msg_namelen = sizeof sa;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(timespec))];
    if (arrival_us) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
    }
    ssize_t got = recvmsg(s, &msg, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == ECONNREFUSED || errno == EINTR) continue;
      return -1;
    }
    if (msg.msg_flags & MSG_TRUNC) return -1;
    if (from && tesk_addr_from_sockaddr(from, reinterpret_cast<sockaddr *>(&sa), int(msg.msg_namelen)) != 0) {
      memset(from, 0, sizeof *from);
    }
    if (arrival_us) {
      *arrival_us = arrival_from(&msg);
      if (*arrival_us == 0) *arrival_us = tesk_now_us();
    }
    return int(got);
  }
  return -1;
}

int tesk_udp_wait(const tesk_socket *sockets, int n, int timeout_ms) {
  pollfd fds[TESK_UDP_WAIT_MAX];
  nfds_t count = 0;
  for (int i = 0; sockets && i < n && count < TESK_UDP_WAIT_MAX; ++i) {
    if (sockets[i] < 0) continue;
    bool seen = false;
    for (nfds_t j = 0; j < count && !seen; ++j) seen = fds[j].fd == sockets[i];
    if (seen) continue;
    fds[count].fd = sockets[i];
    fds[count].events = POLLIN;
    fds[count].revents = 0;
    ++count;
  }
  if (timeout_ms < 0) timeout_ms = 0;
  const uint64_t deadline = tesk_now_us() + uint64_t(timeout_ms) * 1000;
  for (;;) {
    int ready = poll(fds, count, timeout_ms);
    if (ready > 0) return 1;
    if (ready == 0) return 0;
    if (errno != EINTR) return -1;
    uint64_t now = tesk_now_us();
    if (now >= deadline) return 0;
    timeout_ms = int((deadline - now + 999) / 1000);
  }
}
