// The client's relay-server work: lookups by key id or key code, the answers,
// relay binding and the relay path.
#include <cstring>

#include "core/conn/client/relay.h"
#include "core/secure/crypto.h"

namespace {

// Lookups stop after 12 tries. They are spaced 1 s apart, or 3 s after a failure.
constexpr int LOOKUP_TRIES = 12;
constexpr uint64_t LOOKUP_GAP_US = CONN_S;
constexpr uint64_t LOOKUP_FAILED_GAP_US = 3 * CONN_S;
// After each new allocation, punches go out for 2.5 s.
constexpr uint64_t PUNCH_WINDOW_US = 2500 * CONN_MS;
// A successful BIND is refreshed every 15 s; an unanswered one is retried after 1 s.
constexpr uint64_t BIND_REFRESH_US = 15 * CONN_S;
constexpr uint64_t BIND_RETRY_US = CONN_S;
// A found server that stops answering BINDs is looked up afresh: it may have
// restarted and forgotten the allocation, and without this the record would
// stay found (and unlooked-up) for as long as a session is up.
constexpr int BINDS_UNANSWERED_MAX = 5;

bool session_up(const tesk_client *c) { return client_any_up(c); }

void send_lookup(tesk_client *c, int index, uint64_t now) {
  client_server_work &w = c->work[index];
  tesk_rv_msg m = {};
  m.type = TESK_PKT_RV_LOOK;
  m.request_id = w.request_id;
  // With a known key the lookup sends the full 16-byte key id, otherwise the 5-byte code.
  if (c->has_key) {
    m.key_id_len = 16;
    tesk_key_id(m.key_id, c->host_key);
  } else {
    m.key_id_len = 5;
    memcpy(m.key_id, c->code, 5);
  }
  // The client's LAN endpoints go along, up to TESK_RV_MAX_ENDPOINTS of them.
  int n = c->base.lan_count < TESK_RV_MAX_ENDPOINTS ? c->base.lan_count : TESK_RV_MAX_ENDPOINTS;
  m.endpoint_count = uint8_t(n < 0 ? 0 : n);
  for (int i = 0; i < m.endpoint_count; ++i) m.endpoints[i] = c->base.lan[i];
  conn_send_server(&c->base, index, &m);
  if (w.state == CLIENT_SERVER_IDLE) w.state = CLIENT_SERVER_LOOKING;
  ++w.tries;
  w.last_lookup_sent = now;
  w.next_lookup = now + LOOKUP_GAP_US;
}

void send_bind(tesk_client *c, int index, uint64_t now) {
  client_server_work &w = c->work[index];
  // After five BINDs in a row without a BOUND, the record is reset.
  if (w.binds_unanswered >= BINDS_UNANSWERED_MAX) {
    char srv[280];
    conn_log(&c->base, "server %s stopped answering binds: looking up again",
             conn_server_str(&c->base, index, srv, sizeof srv));
    client_server_reset(c, index, now);
    return;
  }
  tesk_rv_msg m = {};
  m.type = TESK_PKT_RV_BIND;
  m.alloc_id = w.allocation_id;
  memcpy(m.token_a, w.alloc_token, 16);
  m.role = 1;
  conn_send_server(&c->base, index, &m);
  ++w.binds_unanswered;
  // A BOUND moves this to the refresh interval; an unanswered refresh is
  // retried soon, so a lost server is noticed within seconds.
  w.next_bind = now + BIND_RETRY_US;
}

uint64_t lower(uint64_t wake, uint64_t t) { return t < wake ? t : wake; }

// One server's work; returns the lowered wake-up time.
uint64_t server_work(tesk_client *c, int index, uint64_t now, uint64_t wake, bool *active) {
  client_server_work &w = c->work[index];
  bool up = session_up(c);
  bool found = w.state == CLIENT_SERVER_FOUND;
  // Lookups continue until the tries run out, or until the server has found the host while a
  // session is up.
  if (now >= w.next_lookup && w.tries < LOOKUP_TRIES && !(found && up)) send_lookup(c, index, now);
  if (w.state == CLIENT_SERVER_FOUND) {
    if (c->relay_mode != TESK_RELAY_ONLY) client_punch_work(c, index, now);
    if (c->relay_mode != TESK_RELAY_NEVER && now >= w.next_bind) send_bind(c, index, now);
  }
  // send_bind may have reset the record.
  if (w.state != CLIENT_SERVER_FOUND) {
    // A record that is not found wakes only for its next lookup.
    if (w.tries < LOOKUP_TRIES) wake = lower(wake, w.next_lookup);
    return wake;
  }
  if (w.tries < LOOKUP_TRIES && !up) wake = lower(wake, w.next_lookup);
  // The punch window keeps the client active and sets its wake-up times.
  if (c->relay_mode != TESK_RELAY_ONLY && now < w.punch_deadline) {
    wake = lower(wake, w.next_punch);
    *active = true;
  }
  if (c->relay_mode != TESK_RELAY_NEVER) wake = lower(wake, w.next_bind);
  return wake;
}

void add_host_endpoint(client_server_work &w, const tesk_rv_endpoint *ep) {
  if (conn_ep_empty(ep) || w.host_ep_count >= 5) return;
  for (int i = 0; i < w.host_ep_count; ++i)
    if (tesk_rv_endpoint_equal(&w.host_eps[i], ep)) return;
  w.host_eps[w.host_ep_count++] = *ep;
}

void on_lookup_answer(tesk_client *c, int index, const tesk_rv_msg &m, uint64_t now) {
  client_server_work &w = c->work[index];
  // Answers to an older request id are dropped.
  if (m.request_id != w.request_id) return;
  char srv[280];
  conn_server_str(&c->base, index, srv, sizeof srv);
  if (m.type == TESK_PKT_RV_ERR || m.status != 0) {
    // A failure is reported once per record, and the lookup is retried after 3 s.
    if (!w.failure_reported) {
      w.failure_reported = 1;
      conn_log(&c->base, "lookup on %s failed (status %d)", srv, int(m.status));
      tesk_event *ev = conn_ev_push(&c->base, TESK_EV_LOOKUP_FAILED);
      ev->server_index = index;
      ev->reason = m.status;
    }
    w.next_lookup = now + LOOKUP_FAILED_GAP_US;
    return;
  }
  if (!client_code_matches(c, m.key)) {
    conn_log(&c->base, "lookup on %s returned another host key: ignored", srv);
    return;
  }
  // Approval connecting with no key yet adopts the key the lookup returned.
  if (c->allow_approval && c->mode == CLIENT_MODE_CONNECTING && !c->has_key) {
    memcpy(c->host_key, m.key, 32);
    c->has_key = 1;
    conn_log(&c->base, "host key from the lookup on %s", srv);
  }
  if (w.state != CLIENT_SERVER_FOUND) {
    w.state = CLIENT_SERVER_FOUND;
    w.lookup_rtt = uint32_t(now - w.last_lookup_sent);
  } else if (m.alloc_id == w.allocation_id) {
    return;  // a repeat
  }
  w.allocation_id = m.alloc_id;
  memcpy(w.alloc_token, m.token_a, 16);
  memcpy(w.punch_token, m.punch_token, 16);
  // A new allocation replaces the tokens and host endpoints, clears the binding state and starts
  // punching and binding at once.
  w.host_ep_count = 0;
  add_host_endpoint(w, &m.endpoint_b);
  for (int i = 0; i < m.endpoint_count && i < TESK_RV_MAX_ENDPOINTS; ++i) add_host_endpoint(w, &m.endpoints[i]);
  w.bound = 0;
  w.binds_unanswered = 0;
  w.punch_deadline = now + PUNCH_WINDOW_US;
  w.next_punch = w.next_bind = now;
  char at[64];
  conn_log(&c->base, "lookup on %s: host at %s (+%d LAN), allocation %08x, rtt %.1f ms", srv,
           conn_addr_str(&m.endpoint_b, at, sizeof at), int(m.endpoint_count), unsigned(w.allocation_id),
           double(w.lookup_rtt) / 1000.0);
  bool active = false;
  // Running the server's work immediately sends the first punch and BIND without waiting for the
  // next wake-up.
  server_work(c, index, now, UINT64_MAX, &active);
}

void on_bound(tesk_client *c, int index, const tesk_rv_msg &m, uint64_t now) {
  client_server_work &w = c->work[index];
  if (w.state != CLIENT_SERVER_FOUND || m.alloc_id != w.allocation_id) return;
  w.binds_unanswered = 0;
  // A failed BIND sends the record back to idle, with fresh tries and a lookup now.
  if (m.status != 0) {
    w.state = CLIENT_SERVER_IDLE;
    w.bound = 0;
    w.tries = 0;
    w.next_lookup = now;
    return;
  }
  w.next_bind = now + BIND_REFRESH_US;
  // Only the first BOUND of an allocation adds the relay path; later ones just refresh it.
  if (w.bound) return;
  w.bound = 1;
  if (c->relay_mode == TESK_RELAY_NEVER) return;
  bool added = false;
  int slot = client_path_add(c, &c->base.servers[index].ep, TESK_PATH_RELAY, index, now, &added);
  if (slot >= 0) client_path_kick(c, slot, now);
}

}  // namespace

bool client_code_matches(const tesk_client *c, const uint8_t key[32]) {
  if (c->has_key) return tesk_crypto::verify32(c->host_key, key) == 0;
  if (c->has_code) {
    uint8_t id[16];
    tesk_key_id(id, key);
    return memcmp(id, c->code, 5) == 0;
  }
  return true;
}

uint64_t client_server_work_run(tesk_client *c, uint64_t now, uint64_t wake, bool *active) {
  for (int i = 0; i < c->base.server_count; ++i)
    if (!conn_ep_empty(&c->base.servers[i].ep)) wake = server_work(c, i, now, wake, active);
  return wake;
}

int client_on_rv(tesk_client *c, const uint8_t *d, size_t len, const tesk_rv_endpoint *from, uint64_t now) {
  uint8_t type = d[2];
  // Punches come from host endpoints, not from servers, so they skip the server check below.
  if (type == TESK_PKT_RV_PUNCH || type == TESK_PKT_RV_PUNCH_REPLY) return client_on_punch(c, d, len, from, now);
  // Every other message must come from a configured server and decode with that server's key.
  int index = conn_server_index(&c->base, from);
  if (index < 0) return 0;
  tesk_rv_msg m;
  if (tesk_rv_decode(d, len, c->base.servers[index].key, &m) != 0) return 0;
  switch (type) {
    case TESK_PKT_RV_REPLY:
    case TESK_PKT_RV_ERR:
      on_lookup_answer(c, index, m, now);
      break;
    case TESK_PKT_RV_BOUND:
      on_bound(c, index, m, now);
      break;
    default:
      break;
  }
  return 0;
}
