// Classification of the datagrams a client receives, and sealing for its owner.
#include <cstring>

#include "core/conn/client/internal.h"
#include "tesk/protocol.h"
#include "core/protocol/wire.h"

namespace {

// The session and key set a sealed packet's crypto session id names.
tesk_session *find_keys(tesk_client *c, uint32_t id, client_session **owner) {
  // Only sessions that are up or waiting for access have keys to open with.
  for (auto &s : c->sessions) {
    if (s.state != SESSION_UP && s.state != SESSION_ACCESS_WAIT) continue;
    *owner = &s;
    if (s.cur.id == id) return &s.cur;
    // During a rekey the fresh keys are tried, and after one the old keys while they are kept.
    if (s.new_pending && s.fresh.id == id) return &s.fresh;
    if (s.old_kept && s.old.id == id) return &s.old;
  }
  return nullptr;
}

int receive_sealed(tesk_client *c, const uint8_t *d, size_t len, const tesk_rv_endpoint *from, uint8_t *out,
                   size_t cap, size_t *out_len, tesk_recv_info *info) {
  client_session *s = nullptr;
  // The crypto session id is in bytes 4 to 7 of the sealed header.
  tesk_session *keys = find_keys(c, tesk_wire::get_u32(d + 4), &s);
  if (!keys || !out) return 0;
  size_t n = 0;
  if (tesk_open(keys, d, len, out, cap, &n) != 0) return 0;
  uint64_t now = tesk_now_us();
  int slot = client_path_find(c, from);
  if (slot >= 0) c->paths[slot].last_heard = now;
  uint8_t type = out[2];
  if (s->state == SESSION_UP) {
    // Types outside the probe-to-access range go to the caller, with bytes 4 to 7 rewritten to the
    // client's session id.
    if (type < TESK_PKT_PROBE || type > TESK_PKT_ACCESS) {
      tesk_wire::put_u32(out + 4, s->id);
      if (out_len) *out_len = n;
      if (info) {
        info->session_id = s->id;
        info->path_kind = slot >= 0 ? c->paths[slot].kind : 0;
      }
      return 1;
    }
    if (type == TESK_PKT_PROBE_ECHO) client_probe_echo(c, slot, out, n, now);
    else if (type == TESK_PKT_REKEY_DONE && keys == &s->fresh) client_on_rekey_done(c, s, now);
    return 0;
  }
  // Access replies are handled only while waiting for access, and only when at least 28 bytes
  // long.
  if (s->state == SESSION_ACCESS_WAIT && type == TESK_PKT_ACCESS && n >= 28) client_on_access(c, s, out, n, now);
  return 0;
}

int receive_plain(tesk_client *c, const uint8_t *d, size_t len, const tesk_rv_endpoint *from) {
  uint8_t type = d[2];
  uint64_t now = tesk_now_us();
  switch (type) {
    case TESK_PKT_DISCOVER_REPLY:
      return 2;
    case TESK_PKT_PAIR_RESP:
    case TESK_PKT_PAIR_DONE:
    case TESK_PKT_PAIR_FAIL:
    case TESK_PKT_PAIR_INFO:
      client_on_plain_pairing(c, d, len, from, now);
      return 0;
    case TESK_PKT_HS_RESP:
      client_on_hs_resp(c, d, len, from, now);
      return 0;
    case TESK_PKT_HS_REJECT:
      client_on_hs_reject(c, d, len, from, now);
      return 0;
    default:
      // Types 96 to 111 are rendezvous messages.
      if (type >= 96 && type <= 111) client_on_rv(c, d, len, from, now);
      return 0;
  }
}

}  // namespace

int tesk_client_receive(tesk_client *c, const uint8_t *d, size_t len, const tesk_rv_endpoint *from, uint8_t *out,
                        size_t cap, size_t *out_len, tesk_recv_info *info) {
  if (out_len) *out_len = 0;
  if (info) memset(info, 0, sizeof *info);
  if (!c || !d || len < TESK_HEADER_SIZE || d[0] != TESK_MAGIC || conn_ep_empty(from)) return 0;
  conn_guard guard(c->base.lock);
  // Sealed packets shorter than 32 bytes are dropped.
  if (d[1] == TESK_VERSION_SEALED) return len >= 32 ? receive_sealed(c, d, len, from, out, cap, out_len, info) : 0;
  if (d[1] == TESK_VERSION_PLAIN) return receive_plain(c, d, len, from);
  return 0;
}

size_t tesk_client_seal(tesk_client *c, uint32_t session, const uint8_t *plain, size_t len, uint8_t *out, size_t cap,
                        tesk_rv_endpoint *to) {
  if (!c || !plain || !out) return 0;
  conn_guard guard(c->base.lock);
  // With no current path nothing is sealed, since there is no endpoint to report.
  if (c->current < 0) return 0;
  client_session *s = nullptr;
  for (auto &x : c->sessions) {
    if (x.state != SESSION_UP) continue;
    // Session 0 selects the first session that is up.
    if (session == 0 || x.id == session) {
      s = &x;
      break;
    }
  }
  if (!s) return 0;
  size_t n = tesk_seal(&s->cur, plain, len, out, cap);
  if (n && to) *to = c->paths[c->current].ep;
  return n;
}
