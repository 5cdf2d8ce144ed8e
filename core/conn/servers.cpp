// The relay-server table of a connection object: message keys, endpoints,
// resolver reports, and messages sent to servers or peers.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/conn/base.h"
#include "core/secure/crypto.h"

// Loads up to 8 entries, limited further by CONN_MAX_SERVERS. Entries rejected by
// tesk_relay_server_set are skipped and the rest move up, so an invalid first entry puts the
// second at index 0. It returns the number loaded.
int conn_servers_load(conn_server table[CONN_MAX_SERVERS], const tesk_relay_config *relays) {
  tesk_crypto::wipe(table, sizeof(conn_server) * CONN_MAX_SERVERS);
  if (!relays) return 0;
  int n = 0;
  int count = relays->count < 0 ? 0 : relays->count;
  if (count > 8) count = 8;
  for (int i = 0; i < count && n < CONN_MAX_SERVERS; ++i) {
    const tesk_relay_server &in = relays->servers[i];
    tesk_relay_server checked;
    if (tesk_relay_server_set(&checked, in.host, in.port, in.key, size_t(in.key_len)) != 0) {
      tesk_crypto::wipe(&checked, sizeof checked);
      continue;
    }
    conn_server &s = table[n++];
    snprintf(s.host, sizeof s.host, "%s", checked.host);
    s.port = checked.port;
    tesk_rv_net_key(s.key, checked.key, size_t(checked.key_len));
    // The checked endpoint wins over the caller's, and either one is given the configured port.
    if (!conn_ep_empty(&checked.endpoint)) s.ep = checked.endpoint;
    else if (!conn_ep_empty(&in.endpoint)) s.ep = in.endpoint;
    if (!conn_ep_empty(&s.ep)) s.ep.port = s.port;
    tesk_crypto::wipe(&checked, sizeof checked);
  }
  return n;
}

// Encodes into 256 bytes with key, which may be null as it is for punches; an encode result of 0
// sends nothing.
void conn_send_rv(conn_base *b, const tesk_rv_endpoint *to, const tesk_rv_msg *msg, const uint8_t key[32]) {
  uint8_t buf[256];
  size_t n = tesk_rv_encode(buf, sizeof buf, key, msg);
  if (n != 0) conn_send(b, to, buf, n);
}

// A bad index or a server without an address sends nothing.
void conn_send_server(conn_base *b, int index, const tesk_rv_msg *msg) {
  if (index < 0 || index >= b->server_count) return;
  conn_server &s = b->servers[index];
  if (conn_ep_empty(&s.ep)) return;
  conn_send_rv(b, &s.ep, msg, s.key);
}

int conn_server_index(const conn_base *b, const tesk_rv_endpoint *ep) {
  if (conn_ep_empty(ep)) return -1;
  for (int i = 0; i < b->server_count; ++i)
    if (!conn_ep_empty(&b->servers[i].ep) && tesk_rv_endpoint_equal(&b->servers[i].ep, ep)) return i;
  return -1;
}

// Formats host:port and brackets a host containing ':'; a bad index gives "-".
const char *conn_server_str(const conn_base *b, int index, char *buf, size_t size) {
  if (!buf || size == 0) return "";
  if (index < 0 || index >= b->server_count) {
    snprintf(buf, size, "-");
    return buf;
  }
  const conn_server &s = b->servers[index];
  bool v6 = strchr(s.host, ':') != nullptr;
  snprintf(buf, size, "%s%s%s:%u", v6 ? "[" : "", s.host, v6 ? "]" : "", unsigned(s.port));
  return buf;
}

// Applies one resolver result to every entry with this port and host (case-insensitive). On
// success it clears fail_logged, stores ep with the entry's port, and sets bit i only if the
// address changed. On failure the old address stays and the failure is logged once until the next
// success.
uint32_t conn_server_resolved(conn_base *b, const char *host, uint16_t port, const tesk_rv_endpoint *ep) {
  if (!host) return 0;
  uint32_t changed = 0;
  char text[80];
  for (int i = 0; i < b->server_count; ++i) {
    conn_server &s = b->servers[i];
    if (s.port != port || strcasecmp(s.host, host) != 0) continue;
    if (!conn_ep_empty(ep)) {
      s.fail_logged = 0;
      tesk_rv_endpoint at = *ep;
      at.port = s.port;
      if (!conn_ep_empty(&s.ep) && tesk_rv_endpoint_equal(&s.ep, &at)) continue;
      s.ep = at;
      conn_log(b, "server %s:%u is at %s", s.host, unsigned(s.port), conn_addr_str(&at, text, sizeof text));
      changed |= 1u << i;
    } else if (!s.fail_logged) {
      s.fail_logged = 1;
      conn_log(b, "server %s:%u: name did not resolve", s.host, unsigned(s.port));
    }
  }
  return changed;
}
