// The host's registration with each relay server: challenge, proof, refresh
// and backoff, and the calls that change its LAN endpoints or relay list.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/conn/host/internal.h"
#include "tesk/conn_host_relay.h"
#include "core/secure/crypto.h"

namespace {

// Registration states per server. REG_NONE sends a bare REG with no proof, while REG_CHALLENGED
// and REG_DONE both attach a proof made over the stored challenge.
constexpr int REG_NONE = 0;
constexpr int REG_CHALLENGED = 1;
constexpr int REG_DONE = 2;
// REFRESH_US is the re-registration period while registered, used when the server's REGD gives no
// interval. ERROR_RETRY_US is the fixed wait after a server ERR.
constexpr uint64_t REFRESH_US = 20 * CONN_S;
constexpr uint64_t ERROR_RETRY_US = 5 * CONN_S;
constexpr int SILENT_AFTER = 2;  // more unanswered than this and a registered server is silent

// Gives the wait before the next REG while unregistered, doubling with each unanswered send up to
// a cap. For example, 0 or 1 gives 1 s, 2 gives 2 s, 3 gives 4 s, and 4 or more gives 8 s.
uint64_t backoff(int unanswered) {
  if (unanswered <= 1) return CONN_S;
  if (unanswered == 2) return 2 * CONN_S;
  if (unanswered == 3) return 4 * CONN_S;
  return 8 * CONN_S;
}

// Builds and sends one REG to server index, then schedules the next one. The endpoints sent are
// the first lan_count LAN endpoints, clamped to TESK_RV_MAX_ENDPOINTS, and a negative count
// becomes zero.
void do_register(tesk_host *h, int index, uint64_t now) {
  host_registration &r = h->regs[index];
  tesk_rv_msg m = {};
  m.type = TESK_PKT_RV_REG;
  memcpy(m.key, h->base.identity.public_key, 32);
  int n = h->base.lan_count < TESK_RV_MAX_ENDPOINTS ? h->base.lan_count : TESK_RV_MAX_ENDPOINTS;
  m.endpoint_count = uint8_t(n < 0 ? 0 : n);
  for (int i = 0; i < m.endpoint_count; ++i) m.endpoints[i] = h->base.lan[i];
  // The proof covers the identity, the server key, the challenge, the host's own key and the
  // endpoint list, so a changed list needs a new proof. If the proof fails, the state falls to
  // REG_NONE and this REG goes out bare, with the partial proof wiped.
  if (r.state == REG_CHALLENGED || r.state == REG_DONE) {
    if (tesk_rv_register_proof(m.proof, &h->base.identity, r.server_key, r.challenge, m.key, m.endpoints,
                               m.endpoint_count) == 0) {
      memcpy(m.token_a, r.challenge, 16);
    } else {
      r.state = REG_NONE;
      tesk_crypto::wipe(m.proof, sizeof m.proof);
    }
  }
  conn_send_server(&h->base, index, &m);
  // Wiped after sending so the proof bytes do not stay on the stack.
  tesk_crypto::wipe(m.proof, sizeof m.proof);
  r.last_sent = now;
  // Counts every send. Only a reply resets it: on_challenge, on_registered or on_error.
  ++r.unanswered;
  // Trace from a REGD: unanswered is 0, and each refresh adds one. The third refresh without a
  // reply makes it 3, which is more than SILENT_AFTER, so the state drops to REG_NONE.
  // TESK_EV_SERVER_SILENT is raised once, because later sends no longer find REG_DONE.
  if (r.unanswered > SILENT_AFTER && r.state == REG_DONE) {
    char srv[280];
    conn_log(&h->base, "server %s stopped answering", conn_server_str(&h->base, index, srv, sizeof srv));
    r.state = REG_NONE;
    conn_ev_push(&h->base, TESK_EV_SERVER_SILENT)->server_index = index;
  }
  // The silence check runs first, so a server just declared silent is next tried after backoff(3)
  // = 4 s, not after REFRESH_US.
  r.next = now + (r.state == REG_DONE ? REFRESH_US : backoff(r.unanswered));
}

// On a CHAL, stores the server's key and 16-byte challenge and clears the counters. It then
// answers at once with a proved REG instead of waiting for r.next.
void on_challenge(tesk_host *h, int index, const tesk_rv_msg &m, uint64_t now) {
  host_registration &r = h->regs[index];
  r.state = REG_CHALLENGED;
  memcpy(r.server_key, m.key, 32);
  memcpy(r.challenge, m.token_a, 16);
  r.unanswered = 0;
  r.last_error = 0;
  do_register(h, index, now);
}

// On a REGD, records the address the server saw (endpoint_a), the RTT and the next refresh time;
// interval is in seconds, and 0 means REFRESH_US. The log line and TESK_EV_REGISTERED appear only
// on a new registration or a changed observed address, so a routine refresh stays quiet.
void on_registered(tesk_host *h, int index, const tesk_rv_msg &m, uint64_t now) {
  host_registration &r = h->regs[index];
  bool same = r.state == REG_DONE && tesk_rv_endpoint_equal(&r.observed, &m.endpoint_a);
  r.state = REG_DONE;
  r.unanswered = 0;
  r.last_error = 0;
  r.observed = m.endpoint_a;
  // Measured in microseconds from last_sent, which is the latest REG sent and not necessarily the
  // one this REGD answers.
  r.rtt = uint32_t(now - r.last_sent);
  r.next = now + (m.interval ? uint64_t(m.interval) * CONN_S : REFRESH_US);
  if (same) return;
  char srv[280], at[64];
  conn_log(&h->base, "registered with %s as %s (rtt %.1f ms)", conn_server_str(&h->base, index, srv, sizeof srv),
           conn_addr_str(&r.observed, at, sizeof at), double(r.rtt) / 1000.0);
  tesk_event *ev = conn_ev_push(&h->base, TESK_EV_REGISTERED);
  ev->server_index = index;
  ev->endpoint = r.observed;
  ev->rtt = r.rtt;
}

// On an ERR, status 2 drops the challenge so the next REG goes bare; other statuses keep the
// state. A status of 0 is stored as -1, so it still counts as an error in tesk_host_server_status.
// The retry always comes ERROR_RETRY_US later.
void on_error(tesk_host *h, int index, const tesk_rv_msg &m, uint64_t now) {
  host_registration &r = h->regs[index];
  char srv[280];
  conn_log(&h->base, "server %s: error %d", conn_server_str(&h->base, index, srv, sizeof srv), int(m.status));
  if (m.status == 2) r.state = REG_NONE;
  r.unanswered = 0;
  r.last_error = m.status ? int32_t(m.status) : -1;
  r.next = now + ERROR_RETRY_US;
}

// Zeroes the whole record (state REG_NONE, counters, keys, challenge) and makes it due
// immediately.
void clear_registration(host_registration &r, uint64_t now) {
  tesk_crypto::wipe(&r, sizeof r);
  r.next = now;
}

// Wipes every used allocation that belongs to server index.
void clear_server_allocations(tesk_host *h, int index) {
  for (auto &a : h->allocs)
    if (a.used && a.server == index) tesk_crypto::wipe(&a, sizeof a);
}

}  // namespace

// Sends the due REGs and returns wake lowered to the earliest r.next. Servers without an address
// are skipped entirely and do not affect wake.
uint64_t host_register_work(tesk_host *h, uint64_t now, uint64_t wake) {
  for (int i = 0; i < h->base.server_count; ++i) {
    if (conn_ep_empty(&h->base.servers[i].ep)) continue;
    if (now >= h->regs[i].next) do_register(h, i, now);
    if (h->regs[i].next < wake) wake = h->regs[i].next;
  }
  return wake;
}

void host_on_registration_msg(tesk_host *h, int index, const tesk_rv_msg &m, uint64_t now) {
  switch (m.type) {
    case TESK_PKT_RV_CHAL: on_challenge(h, index, m, now); break;
    case TESK_PKT_RV_REGD: on_registered(h, index, m, now); break;
    case TESK_PKT_RV_ERR: on_error(h, index, m, now); break;
    default: break;
  }
}

// Replaces the LAN endpoint list under the lock. A null eps or a negative count clears it, and
// more than CONN_MAX_LAN entries are cut. Every server becomes due now, and a registered one moves
// back to REG_CHALLENGED, so its next REG proves the new list with the stored challenge.
void tesk_host_set_lan_endpoints(tesk_host *h, const tesk_rv_endpoint *eps, int count) {
  if (!h) return;
  conn_guard guard(h->base.lock);
  uint64_t now = tesk_now_us();
  int n = (!eps || count < 0) ? 0 : (count > CONN_MAX_LAN ? CONN_MAX_LAN : count);
  // The whole array is zeroed so slots past n keep no stale endpoints.
  memset(h->base.lan, 0, sizeof h->base.lan);
  for (int i = 0; i < n; ++i) h->base.lan[i] = eps[i];
  h->base.lan_count = n;
  for (int i = 0; i < h->base.server_count; ++i) {
    h->regs[i].next = now;
    if (h->regs[i].state == REG_DONE) h->regs[i].state = REG_CHALLENGED;
  }
}

// conn_server_resolved returns one bit per server index whose address changed. Only those servers
// lose their registration and allocations, which were made at the old address.
void tesk_host_server_resolved(tesk_host *h, const char *name, uint16_t port, const tesk_rv_endpoint *ep) {
  if (!h) return;
  conn_guard guard(h->base.lock);
  uint64_t now = tesk_now_us();
  uint32_t changed = conn_server_resolved(&h->base, name, port, ep);
  for (int i = 0; i < h->base.server_count; ++i) {
    if (!(changed & (1u << i))) continue;
    clear_registration(h->regs[i], now);
    clear_server_allocations(h, i);
  }
}

// Replaces the relay list. A new entry keeps its old registration only if an old entry has the
// same port, host (case-insensitive) and key, and the same non-empty endpoint; every other entry
// starts at REG_NONE, due now. Web sessions are all dropped because their server indices refer to
// the old table.
void tesk_host_set_relay(tesk_host *h, const tesk_relay_config *relays) {
  if (!h) return;
  conn_guard guard(h->base.lock);
  uint64_t now = tesk_now_us();
  conn_server fresh[CONN_MAX_SERVERS];
  int count = conn_servers_load(fresh, relays);
  host_registration regs[CONN_MAX_SERVERS];
  int kept_from[CONN_MAX_SERVERS];
  for (int i = 0; i < CONN_MAX_SERVERS; ++i) {
    clear_registration(regs[i], now);
    kept_from[i] = -1;
  }
  for (int i = 0; i < count; ++i) {
    conn_server &s = fresh[i];
    for (int j = 0; j < h->base.server_count; ++j) {
      const conn_server &old = h->base.servers[j];
      if (old.port != s.port || strcasecmp(old.host, s.host) != 0 || tesk_crypto::verify32(old.key, s.key) != 0)
        continue;
      // An entry given without an address inherits the old entry's resolved one, so reloading the
      // list does not lose resolution.
      if (conn_ep_empty(&s.ep)) s.ep = old.ep;
      bool taken = false;
      // kept_from stops two new entries from taking the same old registration, so a duplicate
      // entry starts fresh.
      for (int k = 0; k < i; ++k) taken = taken || kept_from[k] == j;
      if (!taken && !conn_ep_empty(&s.ep) && tesk_rv_endpoint_equal(&s.ep, &old.ep)) {
        regs[i] = h->regs[j];
        kept_from[i] = j;
      }
      // Only the first old entry that matches is considered, whether or not its registration was
      // kept.
      break;
    }
  }
  for (auto &a : h->allocs) {
    if (!a.used) continue;
    int to = -1;
    for (int i = 0; i < count; ++i)
      if (kept_from[i] == a.server) to = i;
    if (to < 0) tesk_crypto::wipe(&a, sizeof a);
    else a.server = to;
  }
  tesk_crypto::wipe(h->base.servers, sizeof h->base.servers);
  memcpy(h->base.servers, fresh, sizeof fresh);
  h->base.server_count = count;
  memcpy(h->regs, regs, sizeof regs);
  tesk_crypto::wipe(fresh, sizeof fresh);
  tesk_crypto::wipe(regs, sizeof regs);
  host_web_drop_all(h);
  conn_log(&h->base, "relay servers: %d", count);
}

// Fills out with a snapshot of one server. out is zeroed before any other check, so a failing call
// with a non-null out still leaves it zeroed.
int tesk_host_server_status(tesk_host *h, int index, tesk_server_status *out) {
  if (!out) return -1;
  memset(out, 0, sizeof *out);
  if (!h) return -1;
  conn_guard guard(h->base.lock);
  if (index < 0 || index >= h->base.server_count) return -1;
  const conn_server &s = h->base.servers[index];
  const host_registration &r = h->regs[index];
  out->endpoint = s.ep;
  out->registered = r.state == REG_DONE;
  out->observed = r.observed;
  out->rtt = r.rtt;
  // States are checked in order: no address (UNRESOLVED once a resolve failure was logged,
  // otherwise NO_ADDRESS), registered, error, not answering after 3 unanswered sends, and finally
  // registering.
  if (conn_ep_empty(&s.ep)) out->state = s.fail_logged ? TESK_SERVER_UNRESOLVED : TESK_SERVER_NO_ADDRESS;
  else if (r.state == REG_DONE) out->state = TESK_SERVER_REGISTERED;
  else if (r.last_error != 0) out->state = TESK_SERVER_ERROR;
  else if (r.unanswered >= 3) out->state = TESK_SERVER_NOT_ANSWERING;
  else out->state = TESK_SERVER_REGISTERING;
  // Only a positive error is reported, so the -1 stored for a zero status shows as state ERROR
  // with last_error 0.
  out->last_error = r.last_error > 0 ? r.last_error : 0;
  out->port = s.port;
  snprintf(out->host, sizeof out->host, "%s", s.host);
  return 0;
}
