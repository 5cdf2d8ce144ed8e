// A host and a viewer on loopback UDP sockets, pumped by hand.
#include "bench/support/loopback.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace zz_bench {

namespace {

// Size of every stack buffer that receives, opens or seals one datagram.
constexpr size_t kBuffer = 2048;

// user is the address of the owner's sock field, so the host or client object must stay at one
// address for as long as it lives.
void udp_send(void *user, const tesk_rv_endpoint *to, const uint8_t *data, size_t len) {
  tesk_udp_send(*static_cast<tesk_socket *>(user), to, data, int(len));
}

tesk_rv_endpoint loopback(uint16_t port) {
  tesk_rv_endpoint ep{};
  // Aborts on a parse failure, because every caller needs a usable loopback endpoint.
  if (tesk_addr_parse(&ep, "127.0.0.1", port) != 0) std::abort();
  return ep;
}

}  // namespace

LoopbackHost::LoopbackHost(const uint8_t viewer_key[32]) {
  tesk_keypair_generate(&key);
  const tesk_rv_endpoint bind = loopback(0);
  // The bind asks for port 0, and endpoint() later reads back the local port the socket actually
  // has.
  sock = tesk_udp_open(4, &bind, 0);
  tesk_host_config hc{};
  hc.identity = key;
  hc.user = &sock;
  hc.send = udp_send;
  // The list is zeroed, given the single viewer key, and released when the constructor returns.
  auto list = std::make_unique<tesk_client_list>();
  memset(list.get(), 0, sizeof *list);
  tesk_client_list_add(list.get(), viewer_key, "bench");
  host = tesk_host_create(&hc, list.get(), nullptr);
}

LoopbackHost::~LoopbackHost() {
  tesk_host_destroy(host);
  tesk_udp_close(sock);
}

void LoopbackHost::pump() {
  uint8_t buf[kBuffer], out[kBuffer];
  for (;;) {
    tesk_rv_endpoint from{};
    const int n = tesk_udp_recv(sock, buf, sizeof buf, &from);
    // A negative result ends the drain, and the host's timers run once after the socket is empty.
    if (n < 0) break;
    size_t len = 0;
    tesk_recv_info info{};
    if (tesk_host_receive(host, buf, size_t(n), &from, out, sizeof out, &len, &info) != 1) continue;
    // Every opened packet overwrites session, so it follows the latest session the viewer used.
    session = info.session_id;
    if (on_packet) on_packet(out, len);
  }
  tesk_host_tick(host);
}

void LoopbackHost::send_plain(const uint8_t *packet, size_t len) {
  uint8_t sealed[kBuffer];
  tesk_rv_endpoint to{};
  // The destination comes back from the seal, and a zero length means nothing is sent.
  const size_t n = tesk_host_seal(host, session, packet, len, sealed, sizeof sealed, &to);
  if (n) tesk_udp_send(sock, &to, sealed, int(n));
}

tesk_rv_endpoint LoopbackHost::endpoint() const { return loopback(tesk_udp_local_port(sock)); }

UdpClient::UdpClient(const tesk_keypair &me, const uint8_t host_key[32],
                     const std::function<void(tesk_client_config &, uint16_t local_port)> &adjust) {
  // With no bind endpoint, the system chooses the local port, and that port is passed to adjust.
  sock = tesk_udp_open(4, nullptr, 0);
  tesk_client_config cc{};
  cc.identity = me;
  cc.user = &sock;
  cc.has_host_key = 1;
  memcpy(cc.host_key, host_key, 32);
  cc.name = "bench";
  cc.send = udp_send;
  if (adjust) adjust(cc, tesk_udp_local_port(sock));
  client = tesk_client_create(&cc);
  // The config holds the client's identity keypair, so it is wiped once the client has been
  // created.
  tesk_secure_wipe(&cc, sizeof cc);
}

UdpClient::~UdpClient() {
  tesk_client_destroy(client);
  tesk_udp_close(sock);
}

int UdpClient::receive(const std::function<void(const uint8_t *, size_t)> &on_packet) {
  uint8_t buf[kBuffer], out[kBuffer];
  int read = 0;
  for (;;) {
    tesk_rv_endpoint from{};
    const int n = tesk_udp_recv(sock, buf, sizeof buf, &from);
    if (n < 0) break;
    // read counts every datagram taken from the socket, including those the client did not open.
    ++read;
    size_t len = 0;
    tesk_recv_info info{};
    if (tesk_client_receive(client, buf, size_t(n), &from, out, sizeof out, &len, &info) == 1 && on_packet)
      on_packet(out, len);
  }
  return read;
}

bool UdpClient::connect(LoopbackHost &host, int rounds, const std::function<void()> &wait) {
  const tesk_rv_endpoint ep = host.endpoint();
  tesk_client_add_candidate(client, &ep, 0);
  tesk_client_connect(client);
  // Each round drains the client, ticks it, collects SESSION_UP, then pumps the host. The loop
  // stops once both sides hold a session or the rounds run out.
  for (int round = 0; round < rounds && !(session && host.session); ++round) {
    receive();
    tesk_client_tick(client);
    tesk_event ev;
    while (tesk_client_poll_event(client, &ev))
      if (ev.type == TESK_EV_SESSION_UP) session = ev.session_id;
    host.pump();
    // The host knows the session once the viewer's first packet arrives.
    if (session && !host.session) {
      // The ping has three header bytes followed by zeros. It is the first packet sealed on the
      // new session, so the host learns the session id on a later pump.
      const uint8_t ping[TESK_PING_SIZE] = {TESK_MAGIC, TESK_VERSION_PLAIN, TESK_PKT_PING};
      uint8_t sealed[kBuffer];
      tesk_rv_endpoint to{};
      const size_t n = tesk_client_seal(client, session, ping, sizeof ping, sealed, sizeof sealed, &to);
      if (n) tesk_udp_send(sock, &to, sealed, int(n));
    }
    wait();
  }
  return session && host.session;
}

LinkOptions loopback_link_options(const tesk_keypair &me, const LoopbackHost &host) {
  LinkOptions o;
  o.identity = me;
  o.own_name = "bench";
  memcpy(o.host_key, host.key.public_key, 32);
  // The only candidate is the host's loopback endpoint, and relays are off, so the link never
  // leaves loopback.
  o.candidates.push_back(Candidate{host.endpoint(), 0});
  o.relay_allowed = false;
  return o;
}

}  // namespace zz_bench
