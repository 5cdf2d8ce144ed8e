// A stand-alone reachability check of one relay server: is it there, and does
// it accept our network key?
#include <cstring>

#include "core/secure/crypto.h"
#include "tesk.h"

namespace {

constexpr int kLookups = 3;
constexpr int kDefaultTimeoutMs = 1500;

// Its destructor runs on every return of the check: it closes the socket and wipes the copied
// server record and the derived network key.
struct CheckState {
  tesk_relay_server server;
  uint8_t net_key[32];
  tesk_socket socket = TESK_INVALID_SOCKET;
  ~CheckState() {
    tesk_udp_close(socket);
    tesk_crypto::wipe(&server, sizeof server);
    tesk_crypto::wipe(net_key, sizeof net_key);
  }
};

}  // namespace

// Returns 0 on a reply, 1 when the time runs out, 2 when the host does not resolve, and 3 for a
// bad record or any local failure; *rtt_us is set only on 0.
int tesk_relay_check(const tesk_relay_server *server, int timeout_ms, uint32_t *rtt_us) {
  if (rtt_us) *rtt_us = 0;
  if (!server || server->key_len < 1 || server->key_len > TESK_RELAY_KEY_MAX) return 3;
  // A record without a host or port is no server; only a name that fails is 2.
  if (server->port == 0 || strnlen(server->host, sizeof server->host) == 0) return 3;
  CheckState st;
  st.server = *server;
  if (tesk_relay_resolve(&st.server) != 0) return 2;
  // Every lookup is encoded and every reply decoded with the key derived from the server's key, so
  // a reply that decodes shows the server accepts it.
  tesk_rv_net_key(st.net_key, st.server.key, size_t(st.server.key_len));
  const tesk_rv_endpoint to = st.server.endpoint;

  st.socket = tesk_udp_open(to.family == 6 ? 6 : 4, nullptr, 0);
  if (st.socket == TESK_INVALID_SOCKET) return 3;

  // A timeout_ms of 0 or less means 1500 ms.
  const uint64_t limit_us = uint64_t(timeout_ms > 0 ? timeout_ms : kDefaultTimeoutMs) * 1000;
  tesk_rv_msg look = {};
  look.type = TESK_PKT_RV_LOOK;
  look.key_id_len = 16;
  uint32_t base = 0;
  // A random base for the request ids lets replies to this check be told from stray datagrams.
  if (tesk_random_bytes(look.key_id, sizeof look.key_id) != 0 || tesk_random_bytes(&base, sizeof base) != 0) return 3;

  const uint64_t start = tesk_now_us();
  uint64_t sent_at[kLookups] = {};
  int sent = 0;
  uint8_t buf[2048];
  for (;;) {
    const uint64_t now = tesk_now_us();
    const uint64_t elapsed = now - start;
    if (elapsed >= limit_us) return 1;
    // The three lookups are spread over the limit: with 1500 ms they go at 0, 500 and 1000 ms.
    if (sent < kLookups && elapsed >= limit_us * uint64_t(sent) / kLookups) {
      look.request_id = base + uint32_t(sent);
      size_t len = tesk_rv_encode(buf, sizeof buf, st.net_key, &look);
      if (len == 0 || tesk_udp_send(st.socket, &to, buf, int(len)) != 0) return 3;
      sent_at[sent++] = now;
      continue;
    }
    // The wait ends at the next send slot, or at the limit once all three are sent.
    const uint64_t until = sent < kLookups ? start + limit_us * uint64_t(sent) / kLookups : start + limit_us;
    // Rounded up to whole milliseconds so the wait does not end just before the slot and spin.
    const int wait_ms = int((until - now + 999) / 1000);
    if (tesk_udp_wait(&st.socket, 1, wait_ms) < 0) return 3;
    // Read what is waiting; the next pass sends or ends on time.
    for (int i = 0; i < 64; ++i) {
      tesk_rv_endpoint from;
      int got = tesk_udp_recv(st.socket, buf, int(sizeof buf), &from);
      if (got < 0) break;
      if (!tesk_rv_endpoint_equal(&from, &to)) continue;
      tesk_rv_msg reply;
      if (tesk_rv_decode(buf, size_t(got), st.net_key, &reply) != 0) continue;
      if (reply.type != TESK_PKT_RV_REPLY && reply.type != TESK_PKT_RV_ERR) continue;
      // Unsigned subtraction: an id below base wraps to a large value and fails the check, and n
      // names the lookup answered, so the round trip is timed from that send. An error reply
      // counts as an answer too.
      const uint32_t n = reply.request_id - base;
      if (n >= uint32_t(sent)) continue;
      const uint64_t rtt = tesk_now_us() - sent_at[n];
      if (rtt_us) *rtt_us = rtt > UINT32_MAX ? UINT32_MAX : uint32_t(rtt);
      return 0;
    }
  }
}
