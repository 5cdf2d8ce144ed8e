// Client sessions: hellos built, kept, resent and spread over the paths, the
// host's answers and rejections, sessions coming up, and rekeys.
#include <cstring>

#include "core/conn/client/internal.h"
#include "tesk/lists.h"
#include "core/secure/crypto.h"
#include "core/protocol/wire.h"

namespace {

// Interval between hello sends while no answer has come; a freshly built hello waits
// HELLO_WAIT_USER_US instead while the host's user is still to approve.
constexpr uint64_t HELLO_RESEND_US = 250 * CONN_MS;
constexpr uint64_t HELLO_WAIT_USER_US = CONN_S;
// Resend interval of the sealed REKEY packet, kept up until client_on_rekey_done swaps in the
// fresh keys.
constexpr uint64_t REKEY_MSG_US = 250 * CONN_MS;
// Rejections are logged at most once per this gap, but an event is pushed for each one.
constexpr uint64_t REJECT_LOG_US = 2 * CONN_S;

void copy_wipe(hello_copy *h) { tesk_crypto::wipe(h, sizeof *h); }

// Wipes every kept copy and the wire bytes of the newest; hello_len 0 means there is nothing left
// to resend.
void copies_wipe(client_session *s) {
  for (auto &h : s->hellos) copy_wipe(&h);
  tesk_crypto::wipe(s->hello, sizeof s->hello);
  s->hello_len = 0;
}

// first[slot] holds the first send time on a path slot, and 0 means never sent, so a now of 0 is
// stored as 1. A later send sets the slot's resent bit. Example: slot 2 sent at 1000 and again at
// 1250 leaves first[2] = 1000 and resent = 4.
void record_send(hello_sends *sends, int slot, uint64_t now) {
  if (sends->first[slot] == 0) sends->first[slot] = now ? now : 1;
  else sends->resent |= 1u << slot;
}

// Sends hello bytes the way the handshake state allows: only on the current
// path while sessions are up (rekeys), otherwise on every usable path.
void hs_copies(tesk_client *c, const uint8_t *bytes, size_t len, hello_sends *sends, uint64_t now) {
  // Rekeys of a running session stay on the current path, so the other paths get no extra hellos.
  if (c->current >= 0 && client_path_usable(c, c->current) && client_any_up(c)) {
    conn_send(&c->base, &c->paths[c->current].ep, bytes, len);
    record_send(sends, c->current, now);
    return;
  }
  for (int i = 0; i < TESK_CLIENT_MAX_PATHS; ++i) {
    if (!client_path_usable(c, i)) continue;
    conn_send(&c->base, &c->paths[i].ep, bytes, len);
    record_send(sends, i, now);
  }
}

// host_version is -1 when unknown, 0 when the host answered v1 only and 1 when it speaks v2.
// Result 0 is the pass hello and 1 or 2 go through start2, where 2 also carries the client name.
// With the version unknown, the first hello built is v2 and later ones fall back to v1. The
// exception is approval with no session up, which keeps v2.
int hello_version(const tesk_client *c, const client_session *s) {
  if (c->pass_len) return 0;
  if (c->host_version == 0) return 1;
  if (c->host_version == 1) return 2;
  if (c->allow_approval && !client_any_up(c)) return 2;
  return s->hellos_built == 0 ? 2 : 1;
}

// True when another session's pending newest hello carries a later timestamp than this one's.
// hs_send uses it to keep resending these bytes instead of building again.
bool newer_hello_elsewhere(const tesk_client *c, const client_session *s) {
  for (const auto &o : c->sessions)
    if (&o != s && o.hello_pending && o.hellos[0].live && o.hellos[0].timestamp > s->hellos[0].timestamp)
      return true;
  return false;
}

// On success the copy is marked live with its version and timestamp. The caller sets built, so a
// failed build leaves the copy unmarked.
int build_hello(tesk_client *c, hello_copy *h, int version, uint8_t *out, size_t *out_len) {
  uint64_t ts = conn_hs_timestamp();
  int rc;
  if (version == 0)
    rc = tesk_hs_client_start_pass(&h->hs, &c->base.identity, c->host_key, ts, c->pass, c->pass_len, out, HELLO_MAX,
                                   out_len);
  else
    rc = tesk_hs_client_start2(&h->hs, &c->base.identity, c->host_key, ts, c->allow_approval ? 1 : 0,
                               version == 2 ? c->base.name : nullptr, out, HELLO_MAX, out_len);
  if (rc != 0) return rc;
  h->live = 1;
  h->version = version;
  h->timestamp = ts;
  return 0;
}

void hs_send(tesk_client *c, client_session *s, uint64_t now) {
  // Copies older than HELLO_KEEP_US expire first. When the newest one expires, its stored bytes go
  // with it, so they can never be resent.
  for (int i = 0; i < HELLO_COPIES; ++i) {
    if (!s->hellos[i].live || now - s->hellos[i].built < HELLO_KEEP_US) continue;
    copy_wipe(&s->hellos[i]);
    if (i == 0) {
      tesk_crypto::wipe(s->hello, sizeof s->hello);
      s->hello_len = 0;
    }
  }
  int version = hello_version(c, s);
  hello_copy &cur = s->hellos[0];
  // The stored bytes are reused only when the newest copy is live, has the wanted version and no
  // user approval is awaited. It must also still be the client-wide newest hello or be outdone by
  // another session's pending one. Otherwise a new hello is built.
  if (cur.live && s->hello_len && cur.version == version && !c->waiting_for_user &&
      (cur.timestamp == c->newest_timestamp || newer_hello_elsewhere(c, s))) {
    s->next_hello = now + HELLO_RESEND_US;
    hs_copies(c, s->hello, s->hello_len, &cur.sends, now);
    return;
  }

  // Built into a local first, so a failed build leaves the session's copies and bytes untouched.
  hello_copy fresh;
  memset(&fresh, 0, sizeof fresh);
  uint8_t bytes[HELLO_MAX];
  size_t len = 0;
  if (build_hello(c, &fresh, version, bytes, &len) != 0) {
    copy_wipe(&fresh);
    return;
  }
  fresh.built = now;
  // Without knowing the host's version, the version-2 try goes out once more
  // beside its version-1 successor, so a late answer to either still counts.
  if (c->host_version < 0 && cur.live && s->hello_len && cur.version == 2 && version == 1)
    hs_copies(c, s->hello, s->hello_len, &cur.sends, now);
  // The oldest copy is wiped and the rest shift down one place, so older hellos stay answerable
  // until they expire. client_on_hs_resp tries every live copy.
  copy_wipe(&s->hellos[HELLO_COPIES - 1]);
  memmove(&s->hellos[1], &s->hellos[0], sizeof(hello_copy) * (HELLO_COPIES - 1));
  s->hellos[0] = fresh;
  copy_wipe(&fresh);
  memcpy(s->hello, bytes, len);
  s->hello_len = len;
  tesk_crypto::wipe(bytes, sizeof bytes);
  // Client-wide newest timestamp, compared by the reuse test above for every session.
  c->newest_timestamp = s->hellos[0].timestamp;
  ++s->hellos_built;
  s->hello_pending = 1;
  // While the host's user has to approve, a new hello is built only once per second instead of
  // every 250 ms.
  s->next_hello = now + (c->waiting_for_user ? HELLO_WAIT_USER_US : HELLO_RESEND_US);
  hs_copies(c, s->hello, s->hello_len, &s->hellos[0].sends, now);
}

// The PAIRED event fires once per connect, because client_start_connecting clears
// paired_event_sent. Its reason is 1 when the user had to approve and 0 when the host already knew
// the key.
void session_up(tesk_client *c, client_session *s, uint64_t now) {
  s->state = SESSION_UP;
  if (c->first_up == 0) c->first_up = now;
  const client_path *p = c->current >= 0 ? &c->paths[c->current] : nullptr;
  char text[64];
  conn_log(&c->base, "session %08x up via %s %s (rtt %.1f ms)", s->id, p ? tesk_path_name(p->kind) : "-",
           p ? conn_addr_str(&p->ep, text, sizeof text) : "-", p ? p->rtt / 1000.0 : 0.0);
  if (c->allow_approval && !c->paired_event_sent) {
    c->paired_event_sent = 1;
    tesk_event *ev = conn_ev_push(&c->base, TESK_EV_PAIRED);
    ev->kind = TESK_PAIR_APPROVAL;
    ev->reason = c->waiting_for_user ? 1 : 0;
    conn_ev_peer(ev, c->host_key, c->host_name, p ? &p->ep : nullptr);
    conn_log(&c->base, "%s \"%s\"", c->waiting_for_user ? "allowed by" : "already known to", c->host_name);
    c->waiting_for_user = 0;
  }
  tesk_event *ev = conn_ev_push(&c->base, TESK_EV_SESSION_UP);
  ev->session_id = s->id;
  if (p) {
    ev->path_kind = p->kind;
    ev->server_index = p->server;
    ev->rtt = p->rtt;
  }
  conn_ev_peer(ev, c->host_key, c->host_name, p ? &p->ep : nullptr);
}

// Sealed with the fresh, not yet current, keys and sent only on the current path. Callers check
// current >= 0 first.
void send_rekey(tesk_client *c, client_session *s) {
  uint8_t plain[12];
  uint8_t sealed[12 + 24];
  conn_make_rekey(plain, TESK_PKT_REKEY, s->id);
  size_t n = tesk_seal(&s->fresh, plain, sizeof plain, sealed, sizeof sealed);
  conn_send(&c->base, &c->paths[c->current].ep, sealed, n);
}

// The sample of an answer on a slot, from the send times of the hello it answered.
void mark_answered(tesk_client *c, int slot, const hello_sends *sends, uint64_t now) {
  if (slot < 0) return;
  uint64_t first = sends->first[slot];
  bool ambiguous = first == 0 || (sends->resent & (1u << slot)) != 0;
  client_path_answered(c, slot, first && first <= now ? now - first : 0, ambiguous ? 1 : 0, now);
}

}  // namespace

// Index of the lowest session that is up, or -1.
int client_first_up(const tesk_client *c) {
  for (int i = 0; i < TESK_CLIENT_MAX_SESSIONS; ++i)
    if (c->sessions[i].state == SESSION_UP) return i;
  return -1;
}

bool client_any_up(const tesk_client *c) { return client_first_up(c) >= 0; }

void client_session_come_up(tesk_client *c, client_session *s, uint64_t now) { session_up(c, s, now); }

void client_session_wipe(client_session *s) { tesk_crypto::wipe(s, sizeof *s); }

// The whole slot is wiped, and next_hello = now makes the next session work send a hello at once.
void client_claim_slot(tesk_client *c, int index, uint64_t now) {
  client_session *s = &c->sessions[index];
  client_session_wipe(s);
  s->state = SESSION_HANDSHAKING;
  s->next_hello = now;
}

// Approval state, the query nonce and the 15 s code deadline are reset only when entering
// connecting mode. A repeat call while connecting keeps them, but still claims slot 0 if it is
// free and restarts every server lookup not yet found.
void client_start_connecting(tesk_client *c, uint64_t now) {
  if (c->mode != CLIENT_MODE_CONNECTING) {
    // A v1-only answer may only mean that the v2 hello was lost: every new
    // connect tries v2 first again.
    if (c->host_version == 0) c->host_version = -1;
    c->waiting_for_user = 0;
    c->pair_info_received = 0;
    c->paired_event_sent = 0;
    c->query_nonce = random_u32();
    c->next_query = now;
    c->code_deadline = now + 15 * CONN_S;
  }
  c->mode = CLIENT_MODE_CONNECTING;
  if (c->sessions[0].state == SESSION_FREE) client_claim_slot(c, 0, now);
  client_servers_reset_unfound(c, now);
}

// Sends the stored newest hello on one path and records it in the newest copy's send times.
void client_hs_send_on(tesk_client *c, client_session *s, int slot) {
  conn_send(&c->base, &c->paths[slot].ep, s->hello, s->hello_len);
  record_send(&s->hellos[0].sends, slot, tesk_now_us());
}

// Returns the earliest wake time it needs. It sets *active while any session is handshaking or has
// a hello pending for a rekey.
uint64_t client_session_work(tesk_client *c, uint64_t now, uint64_t wake, bool *active) {
  for (auto &s : c->sessions) {
    if (s.state == SESSION_HANDSHAKING) {
      // Approval by key code: no hello until a lookup or PAIR_INFO gives the key.
      if (now >= s.next_hello && c->has_key) hs_send(c, &s, now);
      if (s.next_hello < wake) wake = s.next_hello;
      *active = true;
      continue;
    }
    // Access work may bring the session up, and then it falls through to the up-session work
    // below.
    if (s.state == SESSION_ACCESS_WAIT) wake = client_access_work(c, &s, now, wake, active);
    if (s.state != SESSION_UP) continue;
    // Keys kept from before the last rekey are wiped once old_expiry passes.
    if (s.old_kept) {
      if (now >= s.old_expiry) {
        tesk_session_wipe(&s.old);
        s.old_kept = 0;
      } else if (s.old_expiry < wake) {
        wake = s.old_expiry;
      }
    }
    // A rekey hello is pending: it is resent like a handshake hello until an answer arrives.
    if (s.hello_pending) {
      if (now >= s.next_hello) hs_send(c, &s, now);
      if (s.next_hello < wake) wake = s.next_hello;
      *active = true;
    } else if (!s.new_pending) {
      // A rekey starts when the send counter of the current keys reaches rekey_packets or rekey_us
      // has passed since the last one. The counter is read with a relaxed atomic load.
      // hellos_built = 0 makes an unknown-version host get v2 first again.
      uint64_t due = s.last_rekey + c->rekey_us;
      if (__atomic_load_n(&s.cur.send_counter, __ATOMIC_RELAXED) >= c->rekey_packets || now >= due) {
        conn_log(&c->base, "session %08x: rekeying", s.id);
        s.last_rekey = now;
        s.next_hello = now;
        s.hello_pending = 1;
        s.hellos_built = 0;
        hs_send(c, &s, now);
        if (s.next_hello < wake) wake = s.next_hello;
        *active = true;
      } else if (due < wake) {
        wake = due;
      }
    }
    // New keys are waiting for the host: the REKEY packet goes out again every 250 ms until
    // client_on_rekey_done.
    if (s.new_pending && c->current >= 0) {
      if (now >= s.next_rekey_msg) {
        send_rekey(c, &s);
        s.next_rekey_msg = now + REKEY_MSG_US;
      }
      if (s.next_rekey_msg < wake) wake = s.next_rekey_msg;
    }
  }
  return wake;
}

void client_on_hs_resp(tesk_client *c, const uint8_t *d, size_t len, const tesk_rv_endpoint *from, uint64_t now) {
  // Only answers of 60 bytes or of 62 to ANSWER_MAX bytes are considered.
  if (len != 60 && (len < 62 || len > ANSWER_MAX)) return;
  int slot = client_path_find(c, from);
  for (auto &s : c->sessions) {
    // A byte-identical repeat of an answer already taken only gives an RTT sample. It is never
    // processed twice.
    if (s.state != SESSION_FREE && s.answer_stored && s.answer_len == len && memcmp(s.answer, d, len) == 0) {
      mark_answered(c, slot, &s.answered, now);
      return;
    }
  }
  client_session *won = nullptr;
  int won_copy = -1;
  tesk_session keys;
  tesk_hs_info info;
  memset(&info, 0, sizeof info);
  // Every live, unexpired copy of each pending session is tried, and the first one that finishes
  // the handshake wins.
  for (auto &s : c->sessions) {
    if (s.state == SESSION_FREE || !s.hello_pending) continue;
    for (int i = 0; i < HELLO_COPIES && !won; ++i) {
      hello_copy &h = s.hellos[i];
      if (!h.live || now - h.built >= HELLO_KEEP_US) continue;
      if (tesk_hs_client_finish2(&h.hs, d, len, &keys, &info) == 0) {
        won = &s;
        won_copy = i;
      }
    }
    if (won) break;
  }
  if (!won) return;
  client_session *s = won;
  // The send times are taken before copies_wipe clears them, so later duplicate answers can still
  // be timed.
  s->answered = s->hellos[won_copy].sends;
  int won_version = s->hellos[won_copy].version;
  copies_wipe(s);
  s->hello_pending = 0;
  s->answer_stored = 1;
  memcpy(s->answer, d, len);
  s->answer_len = len;
  // A v2 answer fixes host_version at 1. A v1 answer to a v1 hello while the version is unknown
  // marks the host as v1-only (0).
  if (info.version == 2) {
    if (c->host_version != 1) conn_log(&c->base, "host speaks handshake v2");
    c->host_version = 1;
    if (info.name[0]) conn_clean_name(c->host_name, info.name);
  } else if (info.version == 1 && won_version == 1 && c->host_version < 0) {
    c->host_version = 0;
    conn_log(&c->base, "host answered handshake v1 only");
  }
  // An answer from an unknown address adds a new path, unless the client is relay-only.
  if (slot < 0 && c->relay_mode != TESK_RELAY_ONLY) {
    bool added = false;
    slot = client_path_add(c, from, tesk_addr_path_class(from), -1, now, &added);
  }
  mark_answered(c, slot, &s->answered, now);

  // At the first handshake the new keys become current, and the answering path becomes current if
  // none is set. With a pass, the session waits for access and sends its first request at once.
  // Otherwise it comes up.
  if (s->state == SESSION_HANDSHAKING) {
    s->cur = keys;
    s->last_rekey = now;
    s->id = keys.id;
    if (c->current < 0 && slot >= 0) {
      c->current = slot;
      c->paths[slot].last_heard = now;
    }
    if (c->pass_len) {
      s->answer_from = *from;
      s->code_recorded = 0;
      s->state = SESSION_ACCESS_WAIT;
      s->next_access = now;
      client_on_access(c, s, nullptr, 0, now);
    } else {
      session_up(c, s, now);
    }
  } else if (s->state == SESSION_UP) {
    s->fresh = keys;
    s->new_pending = 1;
    s->next_rekey_msg = now;
  }
  tesk_crypto::wipe(&keys, sizeof keys);
  tesk_crypto::wipe(&info, sizeof info);
}

void client_on_hs_reject(tesk_client *c, const uint8_t *d, size_t len, const tesk_rv_endpoint *from, uint64_t now) {
  uint8_t reason = 0;
  if (tesk_hs_decode_reject(d, len, &reason) != 0) return;
  // Ignored outside connecting mode or once any session is up.
  if (c->mode != CLIENT_MODE_CONNECTING || client_any_up(c)) return;
  // Only a sender that the current hello went to may speak for the host.
  int slot = client_path_find(c, from);
  if (slot < 0) return;
  // The sender must be a known path that the newest hello of some handshaking session was sent to.
  bool sent_there = false;
  for (const auto &s : c->sessions)
    if (s.state == SESSION_HANDSHAKING && s.hellos[0].live && s.hellos[0].sends.first[slot]) sent_there = true;
  if (!sent_there) return;
  // With approval allowed, awaiting-approval and denied reasons go to the approval flow, and no
  // REJECTED event is pushed.
  if (c->allow_approval && (reason == TESK_REJECT_AWAITING_APPROVAL || reason == TESK_REJECT_DENIED)) {
    client_on_approval_reject(c, reason, from, now);
    return;
  }
  if (c->last_reject_log == 0 || now - c->last_reject_log >= REJECT_LOG_US) {
    c->last_reject_log = now;
    conn_log(&c->base, "host rejected the handshake (reason %d)", int(reason));
  }
  tesk_event *ev = conn_ev_push(&c->base, TESK_EV_REJECTED);
  ev->reason = reason;
  conn_ev_peer(ev, c->host_key, nullptr, from);
}

// The previous current keys become the old set, replacing any older kept set. client_session_work
// wipes them at old_expiry.
void client_on_rekey_done(tesk_client *c, client_session *s, uint64_t now) {
  if (s->old_kept) tesk_session_wipe(&s->old);
  s->old = s->cur;
  s->old_kept = 1;
  s->old_expiry = now + OLD_KEYS_KEEP_US;
  s->cur = s->fresh;
  tesk_session_wipe(&s->fresh);
  s->new_pending = 0;
  s->last_rekey = now;
  conn_log(&c->base, "session %08x rekeyed (crypto session %08x)", s->id, s->cur.id);
  tesk_event *ev = conn_ev_push(&c->base, TESK_EV_REKEYED);
  ev->session_id = s->id;
}
