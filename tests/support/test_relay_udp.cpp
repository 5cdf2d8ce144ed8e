#include "support/test_relay_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zz_test {

namespace {

socklen_t to_sockaddr(const tesk_rv_endpoint &ep, sockaddr_storage *ss) {
  memset(ss, 0, sizeof *ss);
  if (ep.family == 4) {
    auto *sin = reinterpret_cast<sockaddr_in *>(ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ep.port);
    memcpy(&sin->sin_addr, ep.addr, 4);
    return sizeof *sin;
  }
  if (ep.family == 6) {
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(ep.port);
    memcpy(&sin6->sin6_addr, ep.addr, 16);
    return sizeof *sin6;
  }
  return 0;
}

bool from_sockaddr(const sockaddr_storage &ss, tesk_rv_endpoint *ep) {
  *ep = {};
  if (ss.ss_family == AF_INET) {
    const auto *sin = reinterpret_cast<const sockaddr_in *>(&ss);
    ep->family = 4;
    ep->port = ntohs(sin->sin_port);
    memcpy(ep->addr, &sin->sin_addr, 4);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
    ep->family = 6;
    ep->port = ntohs(sin6->sin6_port);
    memcpy(ep->addr, &sin6->sin6_addr, 16);
    return true;
  }
  return false;
}

}  // namespace

UdpRelay::~UdpRelay() {
  relay_.reset();
  if (fd_ >= 0) close(fd_);
}

int UdpRelay::open(const char *address, uint16_t port, TestRelay::Config config) {
  if (fd_ >= 0) return -1;
  tesk_rv_endpoint want;
  if (tesk_addr_parse(&want, address, port) != 0) return -1;
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(want, &ss);
  int fd = socket(want.family == 6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (want.family == 6) {
    int on = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  // The buffers the library's own sockets ask for: a relayed stream bursts
  // well past the kernel's default receive buffer.
  int size = TESK_UDP_BUFFER_BYTES;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_storage bound;
  socklen_t bound_len = sizeof bound;
  if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &bound_len) != 0 ||
      !from_sockaddr(bound, &config.self)) {
    close(fd);
    return -1;
  }
  fd_ = fd;
  relay_ = std::make_unique<TestRelay>(
      config, [this](const tesk_rv_endpoint &, const tesk_rv_endpoint &to, const uint8_t *data, size_t n) {
        sockaddr_storage dst;
        socklen_t dst_len = to_sockaddr(to, &dst);
        // A lost datagram is what UDP allows; the peers resend.
        if (dst_len) (void)sendto(fd_, data, n, 0, reinterpret_cast<sockaddr *>(&dst), dst_len);
      });
  return 0;
}

int UdpRelay::poll_once(int timeout_ms) {
  if (fd_ < 0) return -1;
  uint64_t want_us = relay_->tick();
  int wait = std::clamp<int>(int((want_us + 999) / 1000), 0, std::max(timeout_ms, 0));
  pollfd p = {fd_, POLLIN, 0};
  int rc = poll(&p, 1, wait);
  if (rc < 0) return errno == EINTR ? 0 : -1;
  int served = 0;
  // Bounded so a flood cannot starve the caller's own deadline.
  for (int i = 0; i < 256; ++i) {
    uint8_t buf[2048];
    sockaddr_storage src;
    socklen_t src_len = sizeof src;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&src), &src_len);
    if (n < 0) break;
    tesk_rv_endpoint from;
    if (!from_sockaddr(src, &from)) continue;
    relay_->handle(from, buf, size_t(n));
    ++served;
  }
  relay_->tick();
  return served;
}

}  // namespace zz_test
