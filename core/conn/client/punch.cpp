// The client's hole punching towards the host endpoints a relay server listed,
// and the host's punches that open P2P or LAN paths.
#include <cstring>

#include "core/conn/client/relay.h"
#include "core/secure/crypto.h"

namespace {

constexpr uint64_t PUNCH_GAP_US = 50 * CONN_MS;

bool listed(const client_server_work &w, const tesk_rv_endpoint *ep) {
  for (int i = 0; i < w.host_ep_count && i < 5; ++i)
    if (tesk_rv_endpoint_equal(&w.host_eps[i], ep)) return true;
  return false;
}

}  // namespace

void client_punch_work(tesk_client *c, int index, uint64_t now) {
  client_server_work &w = c->work[index];
  if (now >= w.punch_deadline || now < w.next_punch) return;
  tesk_rv_msg m = {};
  m.type = TESK_PKT_RV_PUNCH;
  m.request_id = ++c->punch_seq;
  m.role = 1;
  memcpy(m.punch_token, w.punch_token, 16);
  for (int i = 0; i < w.host_ep_count && i < 5; ++i) conn_send_rv(&c->base, &w.host_eps[i], &m, nullptr);
  w.next_punch = now + PUNCH_GAP_US;
}

int client_on_punch(tesk_client *c, const uint8_t *d, size_t len, const tesk_rv_endpoint *from, uint64_t now) {
  tesk_rv_msg m;
  if (tesk_rv_decode(d, len, nullptr, &m) != 0) return 0;
  int index = -1;
  for (int i = 0; i < c->base.server_count && index < 0; ++i) {
    const client_server_work &w = c->work[i];
    if (w.state == CLIENT_SERVER_FOUND && tesk_crypto::verify16(w.punch_token, m.punch_token) == 0) index = i;
  }
  if (index < 0 || c->relay_mode == TESK_RELAY_ONLY) return 0;
  // The token travels in the clear between the peers; only an endpoint the
  // server saw the host at (or the host registered) may become a path.
  if (!listed(c->work[index], from)) return 0;
  if (m.type == TESK_PKT_RV_PUNCH) {
    m.type = TESK_PKT_RV_PUNCH_REPLY;
    m.role = 1;
    conn_send_rv(&c->base, from, &m, nullptr);
  }
  int kind = tesk_addr_path_class(from) == TESK_PATH_LAN ? TESK_PATH_LAN : TESK_PATH_P2P;
  bool added = false;
  int slot = client_path_add(c, from, kind, index, now, &added);
  if (slot >= 0 && added) client_path_kick(c, slot, now);
  return 0;
}
