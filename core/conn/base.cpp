// Initialisation, logging and the send path of the connection base.
#include <cstdio>
#include <cstring>

#include "core/conn/base.h"
#include "tesk/lists.h"

void conn_base_init(conn_base *b, const tesk_keypair *identity, const char *name, const tesk_relay_config *relays,
                    const tesk_rv_endpoint *lan, int lan_count, tesk_send_fn send, tesk_log_fn log, void *user) {
  // The LAN list is cut to CONN_MAX_LAN, so six endpoints keep the first four. The event queue
  // starts empty.
  b->identity = *identity;
  conn_clean_name(b->name, name);
  b->send = send;
  b->log = log;
  b->user = user;
  b->server_count = conn_servers_load(b->servers, relays);
  b->lan_count = 0;
  if (lan && lan_count > 0) {
    int n = lan_count < CONN_MAX_LAN ? lan_count : CONN_MAX_LAN;
    for (int i = 0; i < n; ++i) b->lan[i] = lan[i];
    b->lan_count = n;
  }
  b->ev_head = 0;
  b->ev_count = 0;
}

void conn_log(conn_base *b, const char *format, ...) {
  // Without a log callback nothing is formatted. Longer lines are cut to 511 characters by
  // vsnprintf.
  if (!b->log) return;
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  b->log(b->user, line);
}

void conn_send(conn_base *b, const tesk_rv_endpoint *to, const uint8_t *data, size_t len) {
  // Drops empty payloads, a null endpoint, an endpoint whose family is 0 and a missing send
  // callback without notice.
  if (len == 0 || conn_ep_empty(to) || !b->send) return;
  b->send(b->user, to, data, len);
}

const char *conn_addr_str(const tesk_rv_endpoint *ep, char *buf, size_t size) {
  // Without a buffer it returns an empty literal; a null endpoint gives "-".
  if (!buf || size == 0) return "";
  if (!ep) {
    snprintf(buf, size, "-");
    return buf;
  }
  tesk_addr_format(buf, size, ep);
  return buf;
}
