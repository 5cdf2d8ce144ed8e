// The test relay on a real UDP socket: datagrams in, the relay's answers out.
#include "support/test_relay_udp.h"

#include <algorithm>

namespace zz_test {

UdpRelay::~UdpRelay() {
  relay_.reset();
  tesk_udp_close(fd_);
}

int UdpRelay::open(const char *address, uint16_t port, TestRelay::Config config) {
  if (fd_ >= 0) return -1;
  tesk_rv_endpoint want;
  if (tesk_addr_parse(&want, address, port) != 0) return -1;
  // The library's own socket: the same raised buffers, since a relayed
  // stream bursts well past the kernel's default receive buffer.
  const tesk_socket fd = tesk_udp_open(want.family, &want, want.port);
  if (fd == TESK_INVALID_SOCKET) return -1;
  config.self = want;
  config.self.port = tesk_udp_local_port(fd);
  if (config.self.port == 0) {
    tesk_udp_close(fd);
    return -1;
  }
  fd_ = fd;
  relay_ = std::make_unique<TestRelay>(
      config, [this](const tesk_rv_endpoint &, const tesk_rv_endpoint &to, const uint8_t *data, size_t n) {
        // A lost datagram is what UDP allows; the peers resend.
        (void)tesk_udp_send(fd_, &to, data, int(n));
      });
  return 0;
}

int UdpRelay::poll_once(int timeout_ms) {
  if (fd_ < 0) return -1;
  uint64_t want_us = relay_->tick();
  int wait = std::clamp<int>(int((want_us + 999) / 1000), 0, std::max(timeout_ms, 0));
  if (tesk_udp_wait(&fd_, 1, wait) < 0) return -1;
  int served = 0;
  // Bounded so a flood cannot starve the caller's own deadline.
  for (int i = 0; i < 256; ++i) {
    uint8_t buf[2048];
    tesk_rv_endpoint from;
    const int n = tesk_udp_recv(fd_, buf, sizeof buf, &from);
    if (n < 0) break;
    if (from.family != 4 && from.family != 6) continue;
    relay_->handle(from, buf, size_t(n));
    ++served;
  }
  relay_->tick();
  return served;
}

}  // namespace zz_test
