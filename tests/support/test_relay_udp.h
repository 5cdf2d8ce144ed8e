// The test relay behind one real UDP socket, opened by the library's socket layer. Stepped by the
// caller, so a test can drive it from its own thread without timing races.
#pragma once

#include <memory>

#include "support/test_relay.h"

namespace zz_test {

class UdpRelay {
 public:
  UdpRelay() = default;
  ~UdpRelay();
  UdpRelay(const UdpRelay &) = delete;
  UdpRelay &operator=(const UdpRelay &) = delete;

  // Binds "a.b.c.d[:port]" or "[v6][:port]" (without a port: `port`, where
  // 0 lets the system choose) and starts a relay whose own endpoint is the
  // bound one; config.self is ignored. 0, or -1.
  int open(const char *address, uint16_t port, TestRelay::Config config);
  uint16_t port() const { return relay_ ? relay_->self().port : 0; }
  TestRelay &relay() { return *relay_; }

  // Waits at most timeout_ms (shortened when the relay wants a tick), then
  // serves every datagram waiting: the number served, or -1 on a socket error.
  int poll_once(int timeout_ms);

 private:
  tesk_socket fd_ = TESK_INVALID_SOCKET;
  std::unique_ptr<TestRelay> relay_;
};

}  // namespace zz_test
