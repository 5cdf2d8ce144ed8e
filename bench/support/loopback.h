// A host and a viewer on real loopback UDP sockets, pumped by hand, for the
// benchmarks that measure a receive path against the bare library.
#pragma once

#include <tesk.h>

#include <functional>

#include "session/link/conn_link.h"

namespace zz_bench {

// A host on a loopback socket that accepts one viewer key.
struct LoopbackHost {
  tesk_socket sock = TESK_INVALID_SOCKET;
  tesk_host *host = nullptr;
  tesk_keypair key{};
  uint32_t session = 0;  // the last session a packet was opened on
  // Called with each packet the host opens, once session is noted.
  std::function<void(const uint8_t *, size_t)> on_packet;

  explicit LoopbackHost(const uint8_t viewer_key[32]);
  virtual ~LoopbackHost();
  LoopbackHost(const LoopbackHost &) = delete;
  LoopbackHost &operator=(const LoopbackHost &) = delete;

  // Opens every waiting datagram, then runs the host's timers.
  void pump();
  // Seals a plain packet on the session and sends it to the viewer.
  void send_plain(const uint8_t *packet, size_t len);
  // Where the viewer reaches the host.
  tesk_rv_endpoint endpoint() const;
};

// A library client on a socket of its own that knows the host's key.
struct UdpClient {
  tesk_socket sock = TESK_INVALID_SOCKET;
  tesk_client *client = nullptr;
  uint32_t session = 0;

  // adjust sets what differs (relay mode, relays, LAN endpoints) before the
  // client is made, told the socket's local port; the config is wiped afterwards.
  UdpClient(const tesk_keypair &me, const uint8_t host_key[32],
            const std::function<void(tesk_client_config &, uint16_t local_port)> &adjust);
  ~UdpClient();
  UdpClient(const UdpClient &) = delete;
  UdpClient &operator=(const UdpClient &) = delete;

  // Hands every waiting datagram to the client and each packet it opens to
  // on_packet; returns how many datagrams were read.
  int receive(const std::function<void(const uint8_t *, size_t)> &on_packet = nullptr);
  // Brings a session up with host, pumping it, in at most rounds rounds with
  // wait() after each; true when both sides know the session.
  bool connect(LoopbackHost &host, int rounds, const std::function<void()> &wait);
};

// Options for a connection link that reaches host over loopback only.
LinkOptions loopback_link_options(const tesk_keypair &me, const LoopbackHost &host);

}  // namespace zz_bench
