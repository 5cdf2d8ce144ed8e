// The client object's life and its public calls other than receive and tick.
#include <cstring>
#include <new>

#include "core/conn/client/internal.h"
#include "core/protocol/packet_header.h"
#include "tesk/lists.h"
#include "tesk/pass.h"
#include "core/secure/crypto.h"

namespace {

// A value of 0 picks the default: settle_ms 0 becomes 2000 ms, which is 2,000,000 µs.
uint64_t ms_or(uint32_t ms, uint64_t default_ms) { return (ms ? ms : default_ms) * CONN_MS; }

// Wipes each session first, then runs the destructor, and wipes the whole record before releasing
// it. This undoes the placement new in tesk_client_create.
void client_free(tesk_client *c) {
  for (auto &s : c->sessions) client_session_wipe(&s);
  c->~tesk_client();
  tesk_crypto::wipe(c, sizeof *c);
  ::operator delete(c);
}

// Checks and stores the access pass; false (after logging) when it cannot be used.
bool client_take_pass(tesk_client *c, const tesk_client_config *cfg) {
  // The checks run in order: malformed, issued for another device's key, then no host key. The
  // decoded pass is wiped on every outcome.
  if (cfg->access_pass_len == 0) return true;
  const char *why = nullptr;
  tesk_pass pass;
  if (cfg->access_pass_len > TESK_ACCESS_PASS_MAX || !cfg->access_pass ||
      tesk_pass_decode(cfg->access_pass, cfg->access_pass_len, &pass) != 0)
    why = "the access pass is malformed";
  else if (tesk_crypto::verify32(pass.device_key, c->base.identity.public_key) != 0)
    why = "the access pass was issued for another device";
  else if (!c->has_key)
    why = "an access pass needs the host's key";
  tesk_crypto::wipe(&pass, sizeof pass);
  if (why) {
    conn_log(&c->base, "cannot connect: %s", why);
    return false;
  }
  // access_pass_len was already checked against TESK_ACCESS_PASS_MAX above, so it fits c->pass.
  memcpy(c->pass, cfg->access_pass, cfg->access_pass_len);
  c->pass_len = cfg->access_pass_len;
  if (c->allow_approval) conn_log(&c->base, "allow_approval is ignored with an access pass");
  // With a pass, the approval path is never used.
  c->allow_approval = 0;
  return true;
}

bool all_sessions_free(const tesk_client *c) {
  for (const auto &s : c->sessions)
    if (s.state != SESSION_FREE) return false;
  return true;
}

}  // namespace

tesk_client *tesk_client_create(const tesk_client_config *cfg) {
  if (!cfg || !cfg->send) return nullptr;
  // A nothrow allocation, zeroed before the placement new so that fields the constructor leaves
  // alone start at 0.
  void *mem = ::operator new(sizeof(tesk_client), std::nothrow);
  if (!mem) return nullptr;
  memset(mem, 0, sizeof(tesk_client));
  auto *c = new (mem) tesk_client();
  conn_base_init(&c->base, &cfg->identity, cfg->name, &cfg->relays, cfg->lan, cfg->lan_count, cfg->send, cfg->log,
                 cfg->user);
  c->has_key = cfg->has_host_key ? 1 : 0;
  if (c->has_key) memcpy(c->host_key, cfg->host_key, 32);
  // A device code counts only when it parses.
  if (cfg->device_code && tesk_key_code_parse(c->code, cfg->device_code) == 0) c->has_code = 1;
  // Any relay mode outside the known range falls back to TESK_RELAY_ALLOWED.
  c->relay_mode = cfg->relay_mode >= TESK_RELAY_ALLOWED && cfg->relay_mode <= TESK_RELAY_NO_SERVERS
                      ? cfg->relay_mode
                      : TESK_RELAY_ALLOWED;
  c->settle_us = ms_or(cfg->settle_ms, 2000);
  c->silence_us = ms_or(cfg->silence_ms, 1200);
  c->hold_us = ms_or(cfg->hold_ms, 3000);
  // The defaults are 2^40 packets or 3600 seconds between rekeys.
  c->rekey_packets = cfg->rekey_packets ? cfg->rekey_packets : (uint64_t(1) << 40);
  c->rekey_us = uint64_t(cfg->rekey_seconds ? cfg->rekey_seconds : 3600) * CONN_S;
  c->allow_approval = cfg->allow_approval ? 1 : 0;
  c->approval_wait_us = ms_or(cfg->approval_wait_ms, 60000);
  // -1 marks no current path and an unknown host version; each path's server starts at -1 as well.
  c->current = -1;
  c->host_version = -1;
  for (auto &p : c->paths) p.server = -1;
  if (!client_take_pass(c, cfg)) {
    client_free(c);
    return nullptr;
  }
  return c;
}

void tesk_client_destroy(tesk_client *c) {
  if (c) client_free(c);
}

int tesk_client_add_candidate(tesk_client *c, const tesk_rv_endpoint *ep, int kind) {
  // Refuses an empty endpoint or port 0.
  if (!c || conn_ep_empty(ep) || ep->port == 0) return -1;
  conn_guard guard(c->base.lock);
  int cls = tesk_addr_path_class(ep);
  // An unknown kind is replaced by the address class, and a LAN claim on a non-LAN address becomes
  // DIRECT.
  if (kind != TESK_PATH_LAN && kind != TESK_PATH_DIRECT && kind != TESK_PATH_WEB) kind = cls;
  if (kind == TESK_PATH_LAN && cls != TESK_PATH_LAN) kind = TESK_PATH_DIRECT;
  uint64_t now = tesk_now_us();
  bool added = false;
  int slot = client_path_add(c, ep, kind, -1, now, &added);
  if (slot < 0) return -1;
  // Only a newly added path is kicked, and only when the client is not idle.
  if (added && c->mode != CLIENT_MODE_IDLE) client_path_kick(c, slot, now);
  return 0;
}

int tesk_client_connect(tesk_client *c) {
  if (!c) return -1;
  conn_guard guard(c->base.lock);
  // Connecting needs the host key, or approval allowed together with a device code.
  if (!c->has_key && !(c->allow_approval && c->has_code)) return -1;
  client_start_connecting(c, tesk_now_us());
  return 0;
}

int tesk_client_open_session(tesk_client *c) {
  if (!c) return -1;
  conn_guard guard(c->base.lock);
  if (!c->has_key) return -1;
  int free_slot = -1;
  for (int i = 0; i < TESK_CLIENT_MAX_SESSIONS && free_slot < 0; ++i)
    if (c->sessions[i].state == SESSION_FREE) free_slot = i;
  if (free_slot < 0) return -1;
  uint64_t now = tesk_now_us();
  if (c->mode == CLIENT_MODE_IDLE) {
    // Starting to connect claims slot 0 when free; only one new slot is wanted.
    bool slot0_free = c->sessions[0].state == SESSION_FREE;
    client_start_connecting(c, now);
    if (slot0_free) return 0;
  }
  client_claim_slot(c, free_slot, now);
  return 0;
}

void tesk_client_session_close(tesk_client *c, uint32_t session) {
  if (!c) return;
  conn_guard guard(c->base.lock);
  for (auto &s : c->sessions) {
    if (s.state == SESSION_FREE) continue;
    // Session 0 closes every session in use. A given id matches only a session that is not still
    // handshaking.
    if (session != 0 && (s.id != session || s.state == SESSION_HANDSHAKING)) continue;
    if (s.state == SESSION_ACCESS_WAIT) {
      // Tell the host that this device gives up waiting for its answer.
      uint8_t plain[TESK_HEADER_SIZE];
      tesk_wire::put_header(plain, TESK_VERSION_PLAIN, TESK_PKT_ACCESS, 1, 0);
      uint8_t sealed[32];
      // A zero length from tesk_seal is dropped by conn_send. The packet goes on the current path,
      // or else to the endpoint that answered.
      size_t n = tesk_seal(&s.cur, plain, sizeof plain, sealed, sizeof sealed);
      const tesk_rv_endpoint *to = c->current >= 0 ? &c->paths[c->current].ep : &s.answer_from;
      conn_send(&c->base, to, sealed, n);
    }
    client_session_wipe(&s);
  }
  client_go_idle_if_empty(c);
}

void client_go_idle_if_empty(tesk_client *c) {
  // Only connecting mode drops to idle; pairing is left alone.
  if (!all_sessions_free(c) || c->mode != CLIENT_MODE_CONNECTING) return;
  c->mode = CLIENT_MODE_IDLE;
  c->current = -1;
  c->first_up = 0;
}

void tesk_client_set_name(tesk_client *c, const char *name) {
  if (!c) return;
  conn_guard guard(c->base.lock);
  conn_clean_name(c->base.name, name);
}

int tesk_client_poll_event(tesk_client *c, tesk_event *out) {
  if (!c) return 0;
  conn_guard guard(c->base.lock);
  return conn_ev_pop(&c->base, out);
}

void tesk_client_rekey(tesk_client *c) {
  if (!c) return;
  conn_guard guard(c->base.lock);
  uint64_t now = tesk_now_us();
  for (auto &s : c->sessions) {
    // Skips sessions that are not up or that are already rekeying.
    if (s.state != SESSION_UP || s.hello_pending || s.new_pending) continue;
    conn_log(&c->base, "session %08x: rekeying", s.id);
    s.last_rekey = now;
    // Makes the new hello due at once.
    s.next_hello = now;
    s.hello_pending = 1;
    s.hellos_built = 0;
  }
}

void tesk_client_status_get(tesk_client *c, tesk_client_status *out) {
  if (!out) return;
  // The output is zeroed first, so a null client reports all zeros.
  memset(out, 0, sizeof *out);
  if (!c) return;
  conn_guard guard(c->base.lock);
  uint64_t now = tesk_now_us();
  int up = client_first_up(c);
  // Connected needs both an up session and a current path.
  out->connected = up >= 0 && c->current >= 0;
  out->session_id = up >= 0 ? c->sessions[up].id : 0;
  int kind = 0;
  if (c->current >= 0) {
    const client_path &p = c->paths[c->current];
    kind = p.kind;
    out->path_kind = p.kind;
    out->rtt = p.rtt;
    out->endpoint = p.ep;
  }
  // The path kind is 0 when there is no current path.
  out->max_datagram = tesk_path_max_datagram(kind);
  out->max_plain = tesk_path_payload(kind);
  for (int i = 0; i < TESK_CLIENT_MAX_PATHS; ++i) {
    const client_path &p = c->paths[i];
    if (!p.used) continue;
    tesk_client_path_status &o = out->paths[out->path_count++];
    o.kind = p.kind;
    o.alive = client_path_alive(c, i, now) ? 1 : 0;
    o.server_index = p.server;
    o.rtt = p.rtt;
    o.endpoint = p.ep;
  }
}

void tesk_client_server_resolved(tesk_client *c, const char *host, uint16_t port, const tesk_rv_endpoint *ep) {
  if (!c) return;
  conn_guard guard(c->base.lock);
  // The result is a bitmask of server indexes, and each set bit resets that server's work.
  uint32_t changed = conn_server_resolved(&c->base, host, port, ep);
  uint64_t now = tesk_now_us();
  for (int i = 0; i < c->base.server_count; ++i)
    if (changed & (1u << i)) client_server_reset(c, i, now);
}
