// Access requests of pass holders: one request at a time, allowed by the host's
// user typing the 6-digit match code the device shows, with a time limit, a
// limit on wrong codes and a lockout after repeated failures.
#include <cstring>

#include "core/conn/host/internal.h"
#include "core/protocol/packet_header.h"
#include "core/secure/crypto.h"
#include "tesk/conn_pairing.h"
#include "tesk/lists.h"
#include "core/protocol/wire.h"

namespace {

using tesk_crypto::wipe;

// A pending request ends as given up once the device has sent nothing for 5 s. kTries counts the
// wrong codes allowed.
constexpr uint64_t kSilentUs = 5 * CONN_S;
constexpr uint32_t kTries = 3;

// End reasons index kEndTexts and become the event reason. DENIED through GAVE_UP count toward the
// lockout.
enum : int {
  END_ALLOWED = 1,
  END_DENIED = 2,
  END_NO_ANSWER = 3,
  END_WRONG_CODE = 4,
  END_GAVE_UP = 5,
  END_NOBODY = 6,
};
const char *kEndTexts[] = {"",
                           "allowed",
                           "denied",
                           "no answer in time",
                           "wrong code too often",
                           "the device gave up",
                           "nobody can answer now"};

// Rounds up to whole seconds and caps at 65535 to fit the u16 field. Example: 1.2 s left gives 2.
uint32_t seconds_until(uint64_t deadline, uint64_t now) {
  if (deadline <= now) return 0;
  uint64_t s = (deadline - now + CONN_S - 1) / CONN_S;
  return uint32_t(s > 65535 ? 65535 : s);
}

// Status goes at byte 8 and reason at byte 9. An ASKING reply also carries the seconds left at
// byte 10 and the 16-byte value at byte 12. It is sealed with the session's keys.
void reply(tesk_host *h, int si, uint8_t status, uint8_t reason, uint64_t now, const tesk_rv_endpoint *to) {
  host_access &a = h->access;
  uint8_t plain[TESK_ACCESS_REPLY_SIZE];
  memset(plain, 0, sizeof plain);
  tesk_wire::put_header(plain, TESK_VERSION_PLAIN, TESK_PKT_ACCESS, 0, 0);
  plain[8] = status;
  plain[9] = reason;
  if (status == TESK_ACCESS_ASKING) {
    tesk_wire::put_u16(plain + 10, uint16_t(seconds_until(a.deadline, now)));
    memcpy(plain + 12, a.value, 16);
  }
  uint8_t sealed[TESK_ACCESS_REPLY_SIZE + TESK_SEAL_OVERHEAD];
  size_t n = tesk_seal(&h->sessions[si].keys, plain, sizeof plain, sealed, sizeof sealed);
  conn_send(&h->base, to, sealed, n);
}

// The name is left empty when the stored pass fails to decode.
void holder_name(const host_session &s, char out[65]) {
  tesk_pass p;
  out[0] = 0;
  if (tesk_pass_decode(s.pass, s.pass_len, &p) == 0) memcpy(out, p.name, 65);
  wipe(&p, sizeof p);
}

// The session stays refused, so its later requests get the same reason again from host_on_access.
void refuse(tesk_host *h, int si, uint8_t reason, const char *why, uint64_t now, const tesk_rv_endpoint *to) {
  host_session &s = h->sessions[si];
  s.access = ACCESS_REFUSED;
  s.refusal = reason;
  char name[65];
  holder_name(s, name);
  conn_log(&h->base, "\"%s\" asked for access: refused (%s)", name, why);
  reply(h, si, TESK_ACCESS_REFUSED, reason, now, to);
}

bool locked_out(const tesk_host *h, uint64_t now) { return h->access.lockout_end && now < h->access.lockout_end; }

// Keeps the last 8 failure times in a ring and counts those within access_window_us. Reaching
// access_failures clears the ring and locks out for access_lockout_us. Example: with 3 failures in
// a 60 s window, the third failure inside 60 s starts the lockout.
void note_failure(tesk_host *h, uint64_t now) {
  host_access &a = h->access;
  a.failures[a.failure_next] = now;
  a.failure_next = (a.failure_next + 1) % 8;
  int recent = 0;
  for (uint64_t t : a.failures)
    if (t && now - t < h->access_window_us) ++recent;
  if (recent < h->access_failures) return;
  memset(a.failures, 0, sizeof a.failures);
  a.failure_next = 0;
  a.lockout_end = now + h->access_lockout_us;
  unsigned long long secs = (unsigned long long)(h->access_lockout_us / CONN_S);
  conn_log(&h->base, "%d access requests failed: none are taken for %llu s", recent, secs);
  tesk_event *ev = conn_ev_push(&h->base, TESK_EV_ACCESS_LOCKOUT);
  ev->reason = int(secs);
}

// Does nothing without an active request. An allowed request stores the pass as the client's
// grant. The outcome goes to the request's session and to every verified session of the same
// client with the same pass digest.
void end_request(tesk_host *h, int reason, bool send_reply, uint64_t now) {
  host_access &a = h->access;
  if (!a.active) return;
  host_client &cl = h->clients[a.client];
  conn_log(&h->base, "access request %u from \"%s\": %s", a.number, a.pass.name, kEndTexts[reason]);
  tesk_event *ev = conn_ev_push(&h->base, TESK_EV_ACCESS_ENDED);
  ev->reason = reason;
  ev->session_id = a.number;
  conn_ev_peer(ev, cl.key, cl.name, &a.ep);
  const bool allowed = reason == END_ALLOWED;
  if (allowed) {
    host_session &rs = h->sessions[a.session];
    cl.granted = 1;
    memcpy(cl.grant_pass, rs.pass, rs.pass_len);
    cl.grant_pass_len = rs.pass_len;
    memcpy(cl.grant_digest, a.digest, 16);
    conn_clean_name(cl.name, a.pass.name);
  }
  uint8_t refusal = reason == END_NO_ANSWER ? TESK_ACCESS_NO_ANSWER
                                            : (reason == END_NOBODY ? TESK_ACCESS_NOBODY : TESK_ACCESS_DENIED);
  for (int i = 0; i < TESK_HOST_MAX_SESSIONS; ++i) {
    host_session &s = h->sessions[i];
    bool same = i == a.session || (s.state != HOST_SESSION_FREE && s.client == a.client &&
                                   s.access == ACCESS_VERIFIED && tesk_crypto::verify16(s.pass_digest, a.digest) == 0);
    if (!same) continue;
    s.access = allowed ? ACCESS_GRANTED : ACCESS_REFUSED;
    s.refusal = allowed ? 0 : refusal;
  }
  // The session and endpoint are copied out before the request state is cleared, because the reply
  // still needs them.
  const int si = a.session;
  const tesk_rv_endpoint to = a.ep;
  wipe(&a.pass, sizeof a.pass);
  a.active = 0;
  a.session = -1;
  a.client = -1;
  a.wrong = 0;
  wipe(a.value, sizeof a.value);
  wipe(a.code, sizeof a.code);
  if (send_reply) reply(h, si, allowed ? TESK_ACCESS_ALLOWED : TESK_ACCESS_REFUSED, allowed ? 0 : refusal, now, &to);
  if (reason >= END_DENIED && reason <= END_GAVE_UP) note_failure(h, now);
}

// If the random value or the pass decode fails, nothing changes and the session stays verified, so
// the device's next request tries again. The match code comes from the session's handshake hash
// and this value, and the value goes out in each ASKING reply.
void new_request(tesk_host *h, int si, const tesk_rv_endpoint *from, uint64_t now) {
  host_access &a = h->access;
  host_session &s = h->sessions[si];
  uint8_t value[16];
  if (tesk_random_bytes(value, sizeof value) != 0) return;
  tesk_pass p;
  if (tesk_pass_decode(s.pass, s.pass_len, &p) != 0) {
    wipe(&p, sizeof p);
    return;
  }
  a.active = 1;
  a.number += 1;
  a.session = si;
  a.client = s.client;
  memcpy(a.value, value, 16);
  tesk_pass_match_code(a.code, s.keys.handshake_hash, a.value);
  a.wrong = 0;
  a.last_asked = now;
  a.ep = *from;
  a.deadline = now + h->access_timeout_us;
  a.pass = p;
  memcpy(a.digest, s.pass_digest, 16);
  s.access = ACCESS_PENDING;
  wipe(&p, sizeof p);
  const host_client &cl = h->clients[s.client];
  char code[10], at[64];
  tesk_key_code(code, cl.key);
  conn_log(&h->base, "access request %u: \"%s\" <%s> (device %s) at %s", a.number, a.pass.name, a.pass.contact, code,
           conn_addr_str(from, at, sizeof at));
  tesk_event *ev = conn_ev_push(&h->base, TESK_EV_ACCESS_REQUEST);
  ev->session_id = a.number;
  ev->path_kind = host_endpoint_kind(h, from);
  conn_ev_peer(ev, cl.key, nullptr, from);
  conn_clean_name(ev->name, a.pass.name);
  reply(h, si, TESK_ACCESS_ASKING, 0, now, from);
}

// Six digits with spaces and '-' ignored: 0, or -1 when malformed.
int read_code(const char *typed, char out[7]) {
  int n = 0;
  for (const char *c = typed; *c; ++c) {
    if (*c == ' ' || *c == '-') continue;
    if (*c < '0' || *c > '9' || n == 6) return -1;
    out[n++] = *c;
  }
  out[n] = 0;
  return n == 6 ? 0 : -1;
}

}  // namespace

// Requests shorter than TESK_ACCESS_REQUEST_SIZE are ignored. Bit 0 of byte 3 means the device
// gives up. Always returns 0.
int host_on_access(tesk_host *h, int si, const uint8_t *plain, size_t len, const tesk_rv_endpoint *from,
                   uint64_t now) {
  if (len < TESK_ACCESS_REQUEST_SIZE) return 0;
  host_session &s = h->sessions[si];
  const bool gives_up = (plain[3] & 1) != 0;
  host_access &a = h->access;
  switch (s.access) {
    case ACCESS_GRANTED:
      reply(h, si, TESK_ACCESS_ALLOWED, 0, now, from);
      break;
    case ACCESS_REFUSED:
      reply(h, si, TESK_ACCESS_REFUSED, s.refusal, now, from);
      break;
    case ACCESS_VERIFIED:
      if (gives_up) {
        host_session_free(h, si);
      } else if (!a.available) {
        refuse(h, si, TESK_ACCESS_NOBODY, "nobody can answer now", now, from);
      } else if (locked_out(h, now)) {
        refuse(h, si, TESK_ACCESS_LOCKED_OUT, "too many failed requests", now, from);
      } else if (!a.active) {
        new_request(h, si, from, now);
      } else if (a.client == s.client && tesk_crypto::verify16(a.digest, s.pass_digest) == 0) {
        // The same device's other screen: it is answered when the request ends.
      } else {
        refuse(h, si, TESK_ACCESS_OTHER_WAITING, "another request is waiting", now, from);
      }
      break;
    case ACCESS_PENDING:
      if (gives_up) {
        end_request(h, END_GAVE_UP, true, now);
      } else {
        // Each repeat ask refreshes the silence timer and the endpoint, so replies follow the
        // device's latest address.
        a.last_asked = now;
        a.ep = *from;
        reply(h, si, TESK_ACCESS_ASKING, 0, now, from);
      }
      break;
    default:
      break;
  }
  return 0;
}

// The deadline is checked before silence. The wake time is set 1 µs past the silence limit because
// the check uses a strict greater-than.
uint64_t host_access_work(tesk_host *h, uint64_t now, uint64_t wake) {
  host_access &a = h->access;
  if (a.active) {
    if (now >= a.deadline) {
      end_request(h, END_NO_ANSWER, true, now);
    } else if (now - a.last_asked > kSilentUs) {
      end_request(h, END_GAVE_UP, true, now);
    } else {
      if (a.deadline < wake) wake = a.deadline;
      if (a.last_asked + kSilentUs + 1 < wake) wake = a.last_asked + kSilentUs + 1;
    }
  }
  if (a.lockout_end) {
    if (now >= a.lockout_end) {
      a.lockout_end = 0;
      conn_log(&h->base, "access requests are taken again");
    } else if (a.lockout_end < wake) {
      wake = a.lockout_end;
    }
  }
  return wake;
}

// No reply is sent, since the session is already being freed.
void host_access_session_freed(tesk_host *h, int session) {
  if (h->access.active && h->access.session == session) end_request(h, END_GAVE_UP, false, tesk_now_us());
}

void host_access_end_for_client(tesk_host *h, int client) {
  if (h->access.active && h->access.client == client) end_request(h, END_DENIED, true, tesk_now_us());
}

// A client's grant lasts while any link of that client is open.
void host_grant_recheck(tesk_host *h, int client) {
  if (client < 0 || client >= TESK_HOST_MAX_CLIENTS) return;
  host_client &cl = h->clients[client];
  if (!cl.granted) return;
  for (const auto &l : h->links)
    if (l.used && l.client == client) return;
  // A granted screen that is about to attach keeps the grant alive.
  for (const auto &s : h->sessions)
    if (s.state == HOST_SESSION_ANSWERED && s.client == client && s.access == ACCESS_GRANTED) return;
  conn_log(&h->base, "\"%s\": no session left, the approval has ended", cl.name);
  cl.granted = 0;
  wipe(cl.grant_pass, sizeof cl.grant_pass);
  cl.grant_pass_len = 0;
  wipe(cl.grant_digest, sizeof cl.grant_digest);
}

// out is zeroed first and stays zero when there is no request. tries_left is kTries minus the
// wrong codes so far.
int tesk_host_access_pending(tesk_host *h, tesk_access_request *out) {
  if (!out) return 0;
  memset(out, 0, sizeof *out);
  if (!h) return 0;
  conn_guard guard(h->base.lock);
  const host_access &a = h->access;
  if (!a.active) return 0;
  uint64_t now = tesk_now_us();
  out->number = a.number;
  out->seconds_left = a.deadline > now ? uint32_t((a.deadline - now + CONN_S - 1) / CONN_S) : 0;
  out->tries_left = int32_t(kTries - a.wrong);
  out->path_kind = host_endpoint_kind(h, &a.ep);
  out->endpoint = a.ep;
  tesk_key_code(out->key_code, h->clients[a.client].key);
  out->pass = a.pass;
  return 1;
}

// Returns -1 for no such request, -2 for a malformed code (not counted as a try), 0 when allowed,
// 1 for a wrong code with tries left and 2 when the third wrong code ends the request. Both codes
// are zero-padded to 16 bytes for verify16.
int tesk_host_access_allow(tesk_host *h, uint32_t number, const char *code) {
  if (!h) return -1;
  conn_guard guard(h->base.lock);
  host_access &a = h->access;
  if (!a.active || a.number != number) return -1;
  char typed[7];
  if (!code || read_code(code, typed) != 0) {
    wipe(typed, sizeof typed);
    return -2;
  }
  uint8_t x[16] = {0}, y[16] = {0};
  memcpy(x, typed, 6);
  memcpy(y, a.code, 6);
  const bool right = tesk_crypto::verify16(x, y) == 0;
  wipe(typed, sizeof typed);
  wipe(x, sizeof x);
  wipe(y, sizeof y);
  uint64_t now = tesk_now_us();
  if (right) {
    end_request(h, END_ALLOWED, true, now);
    return 0;
  }
  ++a.wrong;
  if (a.wrong >= kTries) {
    end_request(h, END_WRONG_CODE, true, now);
    return 2;
  }
  conn_log(&h->base, "access request %u: wrong code (%u of %u)", number, a.wrong, kTries);
  return 1;
}

int tesk_host_access_deny(tesk_host *h, uint32_t number) {
  if (!h) return -1;
  conn_guard guard(h->base.lock);
  if (!h->access.active || h->access.number != number) return -1;
  end_request(h, END_DENIED, true, tesk_now_us());
  return 0;
}

// Acts only on enterprise hosts, and only when available changes from on to off. It ends the
// request, closes every link, frees each session not already refused and clears every grant.
void tesk_host_access_set_available(tesk_host *h, int available) {
  if (!h) return;
  conn_guard guard(h->base.lock);
  const bool was = h->access.available != 0;
  h->access.available = available ? 1 : 0;
  if (!h->enterprise || !was || available) return;
  end_request(h, END_NOBODY, true, tesk_now_us());
  int closed = 0;
  for (int i = 0; i < TESK_HOST_MAX_LINKS; ++i) {
    if (!h->links[i].used) continue;
    host_link_close(h, i);
    ++closed;
  }
  for (int i = 0; i < TESK_HOST_MAX_SESSIONS; ++i)
    if (h->sessions[i].state != HOST_SESSION_FREE && h->sessions[i].access != ACCESS_REFUSED) host_session_free(h, i);
  for (auto &cl : h->clients) {
    cl.granted = 0;
    wipe(cl.grant_pass, sizeof cl.grant_pass);
    cl.grant_pass_len = 0;
    wipe(cl.grant_digest, sizeof cl.grant_digest);
  }
  conn_log(&h->base, "nobody can answer at this computer now: %d session(s) ended, requests are refused", closed);
}

// session is a link id, and 0 is rejected. The link's current session must be granted and its pass
// must decode; otherwise out is zeroed and -1 returned.
int tesk_host_session_pass(tesk_host *h, uint32_t session, tesk_pass *out) {
  if (!out) return -1;
  memset(out, 0, sizeof *out);
  if (!h || session == 0) return -1;
  conn_guard guard(h->base.lock);
  for (const auto &l : h->links) {
    if (!l.used || l.id != session) continue;
    const host_session &s = h->sessions[l.cur];
    if (s.access != ACCESS_GRANTED || tesk_pass_decode(s.pass, s.pass_len, out) != 0) {
      memset(out, 0, sizeof *out);
      return -1;
    }
    return 0;
  }
  return -1;
}
