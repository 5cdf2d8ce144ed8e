// The client's relay-server work records: resets, and which endpoints the
// servers listed for the host. The work itself is in relay.cpp.
#include <cstring>

#include "core/conn/client/internal.h"
#include "core/secure/crypto.h"

void client_server_reset(tesk_client *c, int index, uint64_t now) {
  if (index < 0 || index >= CONN_MAX_SERVERS) return;
  client_server_work &w = c->work[index];
  tesk_crypto::wipe(&w, sizeof w);
  w.request_id = random_u32();
  w.next_lookup = now;
}

void client_servers_reset_unfound(tesk_client *c, uint64_t now) {
  for (int i = 0; i < c->base.server_count; ++i)
    if (c->work[i].state != 2) client_server_reset(c, i, now);
}

int client_host_lists(const tesk_client *c, const tesk_rv_endpoint *ep) {
  bool listed_any = false;
  for (int i = 0; i < c->base.server_count; ++i) {
    const client_server_work &w = c->work[i];
    if (w.state != 2) continue;
    for (int j = 0; j < w.host_ep_count && j < 5; ++j) {
      listed_any = true;
      if (tesk_rv_endpoint_equal(&w.host_eps[j], ep)) return 1;
    }
  }
  return listed_any ? 0 : -1;
}
