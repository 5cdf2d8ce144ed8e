// Host sessions and links: sealed packets, rekeys, the viewer's path, and the
// clean-up of idle links and unclaimed sessions.
#include <cstring>

#include "core/conn/host/internal.h"
#include "core/secure/crypto.h"
#include "tesk/lists.h"
#include "core/protocol/wire.h"

namespace {

int path_class(const tesk_host *h, const tesk_rv_endpoint *ep) {
  if (tesk_addr_is_web(ep)) return TESK_PATH_WEB;
  if (conn_server_index(&h->base, ep) >= 0) return TESK_PATH_RELAY;
  if (tesk_addr_path_class(ep) == TESK_PATH_LAN) return TESK_PATH_LAN;
  if (host_is_allocation_peer(h, ep)) return TESK_PATH_P2P;
  return TESK_PATH_DIRECT;
}

// Returns early without touching the path when a packet from the same session is not newer than
// the last one that set it. The TESK_EV_PATH event and the log line fire only when an existing
// path changes to a different endpoint. The first path set on a new link is silent, because the
// connect event already reports it. Forced calls (link open, rekey) skip the counter check.
void set_path(tesk_host *h, host_link *l, const tesk_rv_endpoint *sender, uint64_t counter, int session,
              bool forced) {
  // A reordered older packet must not move the path back.
  if (!forced && session == l->path_session && counter <= l->path_counter) return;
  l->path_session = session;
  l->path_counter = counter;
  if (l->has_path && tesk_rv_endpoint_equal(&l->path, sender)) return;
  bool had = l->has_path;
  l->path = *sender;
  l->path_kind = path_class(h, sender);
  l->has_path = 1;
  if (!had) return;
  char text[64];
  conn_log(&h->base, "session %08x: path -> %s %s", l->id, tesk_path_name(l->path_kind),
           conn_addr_str(sender, text, sizeof text));
  tesk_event *ev = conn_ev_push(&h->base, TESK_EV_PATH);
  ev->session_id = l->id;
  ev->path_kind = l->path_kind;
  ev->endpoint = *sender;
}

// Seals with the session's keys into a 64-byte buffer and sends whatever length tesk_seal returns.
// Callers pass plaintexts of 12 or 20 bytes.
void send_sealed(tesk_host *h, host_session *s, const uint8_t *plain, size_t len, const tesk_rv_endpoint *to) {
  uint8_t sealed[64];
  size_t n = tesk_seal(&s->keys, plain, len, sealed, sizeof sealed);
  conn_send(&h->base, to, sealed, n);
}

void send_rekey_done(tesk_host *h, host_session *s, uint32_t link_id, const tesk_rv_endpoint *to) {
  uint8_t plain[12];
  conn_make_rekey(plain, TESK_PKT_REKEY_DONE, link_id);
  send_sealed(h, s, plain, sizeof plain, to);
}

// The announced name replaces the stored one unless the host's user named the device.
bool take_announced_name(host_client *cl, const char *announced) {
  return conn_name_announced(cl->name, uint8_t(cl->custom), announced) == 1;
}

// Opens a link for an answered session; -1 when the packet has to be dropped.
int open_link(tesk_host *h, int si, const tesk_rv_endpoint *from, uint64_t counter, uint64_t now) {
  // Picks the first unused link. When all are used, it evicts the link with the oldest last_packet
  // instead.
  int li = -1;
  for (int i = 0; i < TESK_HOST_MAX_LINKS && li < 0; ++i)
    if (!h->links[i].used) li = i;
  if (li < 0) {
    li = 0;
    for (int i = 1; i < TESK_HOST_MAX_LINKS; ++i)
      if (h->links[i].last_packet < h->links[li].last_packet) li = i;
    host_link_close(h, li);
    // Closing the evicted link frees sessions and may recheck grants, so session si is checked
    // again. If it was freed, the packet is dropped.
    if (h->sessions[si].state == HOST_SESSION_FREE) return -1;
  }
  host_session &s = h->sessions[si];
  host_link &l = h->links[li];
  memset(&l, 0, sizeof l);
  l.used = 1;
  l.id = s.keys.id;
  l.client = s.client;
  l.cur = si;
  l.prev = -1;
  l.last_packet = now;
  // -1 matches no session index, so the first set_path is never taken for a reordered packet.
  l.path_session = -1;
  s.state = HOST_SESSION_ATTACHED;
  s.link = li;
  set_path(h, &l, from, counter, si, true);

  host_client &cl = h->clients[s.client];
  bool renamed = take_announced_name(&cl, s.name);
  char code[10];
  char at[64];
  tesk_key_code(code, cl.key);
  if (renamed) conn_log(&h->base, "client %s now calls itself \"%s\"", code, cl.name);
  conn_log(&h->base, "session %08x: \"%s\" (%s) connected via %s %s", l.id, cl.name, code,
           tesk_path_name(l.path_kind), conn_addr_str(&l.path, at, sizeof at));
  tesk_event *ev = conn_ev_push(&h->base, TESK_EV_CLIENT_CONNECTED);
  ev->reason = renamed ? 1 : 0;
  ev->session_id = l.id;
  ev->path_kind = l.path_kind;
  conn_ev_peer(ev, cl.key, cl.name, &l.path);
  return li;
}

// A REKEY on an answered session: the link it names takes the new session.
void rekey_link(tesk_host *h, int si, uint32_t link_id, const tesk_rv_endpoint *from, uint64_t counter,
                uint64_t now) {
  host_session &s = h->sessions[si];
  int li = -1;
  // The link must belong to the same client as the new session, so a session cannot take over
  // another client's link. When nothing matches, the session is freed.
  for (int i = 0; i < TESK_HOST_MAX_LINKS && li < 0; ++i)
    if (h->links[i].used && h->links[i].id == link_id && h->links[i].client == s.client) li = i;
  if (li < 0) {
    host_session_free(h, si);
    return;
  }
  host_link &l = h->links[li];
  // Only one previous session is kept: the older one is freed, and the outgoing current session
  // stays decodable until prev_expiry so that packets sealed under the old keys still arrive.
  if (l.prev >= 0) host_session_free(h, l.prev);
  l.prev = l.cur;
  l.prev_expiry = now + HOST_PREV_KEEP_US;
  l.cur = si;
  l.last_packet = now;
  s.state = HOST_SESSION_ATTACHED;
  s.link = li;
  set_path(h, &l, from, counter, si, true);
  // Confirms the switch to the client. A lost confirmation is answered again from host_on_sealed
  // when the REKEY is repeated.
  send_rekey_done(h, &s, l.id, from);
  conn_log(&h->base, "session %08x rekeyed (crypto session %08x)", l.id, s.keys.id);
  tesk_event *ev = conn_ev_push(&h->base, TESK_EV_REKEYED);
  ev->session_id = l.id;
}

}  // namespace

int host_on_sealed(tesk_host *h, const uint8_t *d, size_t len, const tesk_rv_endpoint *from, uint8_t *out,
                   size_t cap, size_t *out_len, tesk_recv_info *info, uint64_t now) {
  // Bytes 4..7 of the sealed packet name the crypto session and bytes 8..15 hold its counter. The
  // decrypted type is byte 2 of the plaintext.
  uint32_t id = tesk_wire::get_u32(d + 4);
  int si = -1;
  for (int i = 0; i < TESK_HOST_MAX_SESSIONS && si < 0; ++i)
    if (h->sessions[i].state != HOST_SESSION_FREE && h->sessions[i].keys.id == id) si = i;
  if (si < 0 || !out) return 0;
  host_session &s = h->sessions[si];
  size_t n = 0;
  if (tesk_open(&s.keys, d, len, out, cap, &n) != 0) return 0;
  const uint64_t counter = tesk_wire::get_u64(d + 8);
  const uint8_t type = out[2];

  // ACCESS packets are handled before any link logic, whatever the session state.
  if (type == TESK_PKT_ACCESS) {
    host_on_access(h, si, out, n, from, now);
    return 0;
  }
  if (s.access == ACCESS_VERIFIED || s.access == ACCESS_PENDING || s.access == ACCESS_REFUSED) return 0;

  if (s.state == HOST_SESSION_ATTACHED) {
    host_link &l = h->links[s.link];
    l.last_packet = now;
    if (type == TESK_PKT_REKEY) {
      // A repeat after our REKEY_DONE was lost: answer again.
      if (n >= 12 && si == l.cur) send_rekey_done(h, &s, l.id, from);
      return 0;
    }
  } else {
    if (type == TESK_PKT_REKEY) {
      if (n >= 12) rekey_link(h, si, tesk_wire::get_u32(out + 8), from, counter, now);
      return 0;
    }
    // Any other first packet on an answered session attaches it to a new link, so s.link is valid
    // from here on.
    if (open_link(h, si, from, counter, now) < 0) return 0;
  }

  host_link &l = h->links[s.link];
  if (type == TESK_PKT_PROBE) {
    if (n >= 20) {
      uint8_t echo[20];
      memcpy(echo, out, 20);
      // The echo is the probe's first 20 bytes with only the type byte changed. The path moves on
      // a probe only when bit 0 of out[3] is set and the probe came on the current session.
      echo[2] = TESK_PKT_PROBE_ECHO;
      send_sealed(h, &s, echo, sizeof echo, from);
      if ((out[3] & 1) && si == l.cur) set_path(h, &l, from, counter, si, false);
    }
    return 0;
  }
  if (type == TESK_PKT_PROBE_ECHO || type == TESK_PKT_REKEY_DONE) return 0;
  if (si == l.cur) set_path(h, &l, from, counter, si, false);
  // Bytes 4..7 of the delivered plaintext are overwritten with the link id. The caller therefore
  // sees one id across rekeys, not the changing crypto session id.
  tesk_wire::put_u32(out + 4, l.id);
  if (out_len) *out_len = n;
  if (info) {
    info->session_id = l.id;
    // first is 1 only for the first packet delivered on this link.
    info->first = l.first_delivered ? 0 : 1;
    info->path_kind = l.path_kind;
  }
  l.first_delivered = 1;
  return 1;
}

void host_session_free(tesk_host *h, int index) {
  if (index < 0 || index >= TESK_HOST_MAX_SESSIONS) return;
  host_session &s = h->sessions[index];
  if (s.state == HOST_SESSION_FREE) return;
  // A session still waiting on access is reported to the access code before its state is wiped.
  if (s.access == ACCESS_PENDING) host_access_session_freed(h, index);
  tesk_crypto::wipe(&s, sizeof s);
  s.link = -1;
  s.client = -1;
}

void host_link_close(tesk_host *h, int index) {
  host_link &l = h->links[index];
  if (!l.used) return;
  // The client index is saved first because the memset clears it; it is used for the grant
  // recheck, which runs only in enterprise mode.
  int client = l.client;
  host_session_free(h, l.cur);
  host_session_free(h, l.prev);
  memset(&l, 0, sizeof l);
  if (h->enterprise) host_grant_recheck(h, client);
}

uint64_t host_links_work(tesk_host *h, uint64_t now, uint64_t wake) {
  for (int i = 0; i < TESK_HOST_MAX_SESSIONS; ++i) {
    host_session &s = h->sessions[i];
    // Answered sessions that never got a link expire after HOST_ANSWERED_KEEP_US, except while
    // their access is pending. Because expiry needs now > due, the wake time is due + 1.
    if (s.state != HOST_SESSION_ANSWERED || s.access == ACCESS_PENDING) continue;
    uint64_t due = s.created + HOST_ANSWERED_KEEP_US;
    if (now > due) {
      int client = s.client;
      // The access state is read before the free wipes it. Dropping a session that held a granted
      // pass triggers a grant recheck for its client.
      bool granted_pass = s.access == ACCESS_GRANTED;
      host_session_free(h, i);
      if (granted_pass) host_grant_recheck(h, client);
    } else if (due + 1 < wake) {
      wake = due + 1;
    }
  }
  for (int i = 0; i < TESK_HOST_MAX_LINKS; ++i) {
    host_link &l = h->links[i];
    if (!l.used) continue;
    if (l.prev >= 0) {
      // The previous session of a rekeyed link is freed once its keep time ends. Otherwise its
      // expiry can pull the next wake earlier.
      if (now >= l.prev_expiry) {
        host_session_free(h, l.prev);
        l.prev = -1;
      } else if (l.prev_expiry < wake) {
        wake = l.prev_expiry;
      }
    }
    // A link with no packet for HOST_LINK_IDLE_US is closed together with its sessions. The
    // returned wake is the earliest of the passed-in wake and all pending deadlines.
    uint64_t idle = l.last_packet + HOST_LINK_IDLE_US;
    if (now >= idle) {
      conn_log(&h->base, "session %08x expired (idle)", l.id);
      host_link_close(h, i);
    } else if (idle < wake) {
      wake = idle;
    }
  }
  return wake;
}
