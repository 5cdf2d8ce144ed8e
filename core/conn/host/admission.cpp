// Host admission: which hello opens a session, which is refused and why, and
// the cached answer that serves repeats of the same hello.
#include <cstring>

#include "core/conn/host/internal.h"
#include "core/secure/crypto.h"
#include "tesk/lists.h"
#include "tesk/pass.h"

namespace {

// Decides the fate of each handshake hello. host_on_hello checks the packet kind and length
// against the host's mode and replays the cached answer for a byte-identical hello. It then
// applies the per-address and shared rate limits and parses the hello into a hello_read, which
// holds the handshake state, device key, hello info and any access pass, and is wiped on every way
// out. admit turns the key, and for pass hellos the verified pass, into a client slot or a reject
// reason. The timestamp must then beat the client's newest, no other client's link may be active,
// and a session slot and fresh id must be found before the answer is built, stored and cached.
struct hello_read {
  tesk_hs_state hs;
  uint8_t key[32];
  tesk_hs_info info;  // timestamp, and for version 2 flags and name
  uint8_t pass[TESK_HS_PASS_MAX];
  size_t pass_len;
};

// Clears the whole record, key, pass and handshake state included; host_on_hello calls it on every
// path once the record is filled.
void read_wipe(hello_read *r) { tesk_crypto::wipe(r, sizeof *r); }

// Rejects that name the device: logged and reported when the log bucket allows.
void report_reject(tesk_host *h, int reason, const uint8_t key[32], const tesk_rv_endpoint *from, uint64_t now,
                   const char *pass_why) {
  // Log line and event share BUCKET_REJECT_LOG (1/s, burst 3), so a flood of refused hellos yields
  // only a few reports; the reject packet itself is sent by the caller under its own bucket.
  if (!host_bucket(h, BUCKET_REJECT_LOG, now)) return;
  char code[10];
  char at[64];
  tesk_key_code(code, key);
  conn_addr_str(from, at, sizeof at);
  // A non-null pass_why marks a refused access pass; null means a plain hello from a key missing
  // from the client list.
  if (pass_why) conn_log(&h->base, "device %s at %s: its access pass was refused (%s)", code, at, pass_why);
  else conn_log(&h->base, "handshake from unknown device %s at %s: rejected", code, at);
  tesk_event *ev = conn_ev_push(&h->base, TESK_EV_CLIENT_REJECTED);
  ev->reason = reason;
  conn_ev_peer(ev, key, nullptr, from);
}

// A client counts as busy while any non-free session or used link refers to its index;
// pass_holder_slot never reuses such a slot.
bool client_busy(const tesk_host *h, int client) {
  for (const auto &s : h->sessions)
    if (s.state != HOST_SESSION_FREE && s.client == client) return true;
  for (const auto &l : h->links)
    if (l.used && l.client == client) return true;
  return false;
}

// A client slot for a pass holder not yet known: a free one, else the one
// least recently seen among devices with nothing going on; -1 when none.
int pass_holder_slot(tesk_host *h) {
  // An unused slot is taken at once; otherwise the idle client with the smallest last_seen wins.
  // Example: clients 0..2 all used and idle with last_seen 50, 20, 30 give slot 1. If every slot
  // is used and busy the result is -1.
  int pick = -1;
  for (int i = 0; i < TESK_HOST_MAX_CLIENTS; ++i) {
    if (!h->clients[i].used) return i;
    if (client_busy(h, i)) continue;
    if (pick < 0 || h->clients[i].last_seen < h->clients[pick].last_seen) pick = i;
  }
  return pick;
}

// Only answered sessions whose access is not pending can be reclaimed, oldest created first;
// attached sessions and those awaiting an access answer are never taken, and a free slot is
// returned immediately.
int session_slot(tesk_host *h) {
  int pick = -1;
  for (int i = 0; i < TESK_HOST_MAX_SESSIONS; ++i) {
    const host_session &s = h->sessions[i];
    if (s.state == HOST_SESSION_FREE) return i;
    if (s.state != HOST_SESSION_ANSWERED || s.access == ACCESS_PENDING) continue;
    if (pick < 0 || s.created < h->sessions[pick].created) pick = i;
  }
  return pick;
}

// Checks link ids as well as session ids, since a link keeps the id of its first session after
// that session is gone.
bool id_in_use(const tesk_host *h, uint32_t id) {
  for (const auto &s : h->sessions)
    if (s.state != HOST_SESSION_FREE && s.keys.id == id) return true;
  for (const auto &l : h->links)
    if (l.used && l.id == id) return true;
  return false;
}

int new_session_id(const tesk_host *h, uint32_t *id) {
  // At most 64 draws. Failure of the random source ends the search with -1 at once. Zero is
  // skipped because find_link treats id 0 as no link.
  for (int tries = 0; tries < 64; ++tries) {
    bool drawn = false;
    uint32_t v = random_u32(&drawn);
    if (!drawn) return -1;
    if (v != 0 && !id_in_use(h, v)) {
      *id = v;
      return 0;
    }
  }
  return -1;
}

// Admission of a device by its key: the client slot, or -1 with *reject set
// (0 when the hello is dropped without an answer).
int admit(tesk_host *h, bool pass_hello, hello_read *r, const tesk_rv_endpoint *from, uint64_t now, int *access,
          int *reject, const uint8_t **pass, size_t *pass_len, uint8_t pass_digest[16]) {
  *reject = 0;
  *access = ACCESS_NONE;
  int ci = host_client_find(h, r->key);
  // Plain hello: a known key is admitted with ACCESS_NONE; an unknown key can only end in a
  // reject, either from the approval flow or as an unknown device.
  if (!pass_hello) {
    if (ci >= 0) return ci;
    // The approval path needs a non-Enterprise host with approvals on and a version-2 hello
    // carrying the ask-approval flag; a non-negative result is the reason to send, anything else
    // falls through to the unknown-device reject.
    if (!h->enterprise && h->approval_on && r->info.version == 2 && (r->info.flags & TESK_HS_FLAG_ASK_APPROVAL)) {
      int reason = host_approval_hello(h, r->key, r->info.name, from, now);
      if (reason >= 0) {
        *reject = reason;
        return -1;
      }
    }
    *reject = TESK_REJECT_UNKNOWN_DEVICE;
    report_reject(h, *reject, r->key, from, now, nullptr);
    return -1;
  }
  // The digest is taken before verification so that it can be compared with the client's stored
  // grant and later copied into the session.
  conn_blake2b16(pass_digest, r->pass, r->pass_len);
  tesk_pass p;
  // Checked against the company keys (at most two, clamped at creation), the device key and the
  // current Unix time. Not-yet-valid or expired maps to PASS_NOT_NOW; every other failure maps to
  // PASS_NOT_HERE.
  int rc = tesk_pass_verify(r->pass, r->pass_len, &h->company_keys[0][0], size_t(h->company_count), r->key,
                            tesk_unix_time(), &p);
  if (rc != 0) {
    bool not_now = rc == TESK_PASS_NOT_YET_VALID || rc == TESK_PASS_EXPIRED;
    *reject = not_now ? TESK_REJECT_PASS_NOT_NOW : TESK_REJECT_PASS_NOT_HERE;
    report_reject(h, *reject, r->key, from, now, not_now ? "not valid at this time" : "not valid here");
    tesk_crypto::wipe(&p, sizeof p);
    return -1;
  }
  // A grant covers the device's further screens only while its pass is valid.
  if (ci >= 0 && h->clients[ci].granted && tesk_crypto::verify16(pass_digest, h->clients[ci].grant_digest) == 0) {
    tesk_crypto::wipe(&p, sizeof p);
    *access = ACCESS_GRANTED;
    *pass = h->clients[ci].grant_pass;
    *pass_len = h->clients[ci].grant_pass_len;
    return ci;
  }
  *access = ACCESS_VERIFIED;
  *pass = r->pass;
  *pass_len = r->pass_len;
  // A verified pass holder with no client slot gets one, evicting the least recently seen idle
  // client when the list is full; no free or idle slot means a BUSY reject.
  if (ci < 0) {
    ci = pass_holder_slot(h);
    if (ci < 0) {
      *reject = TESK_REJECT_BUSY;
      tesk_crypto::wipe(&p, sizeof p);
      return -1;
    }
    host_client &cl = h->clients[ci];
    // Wiping clears any old grant, cached answer and newest_ts of the evicted client, so the new
    // key starts from timestamp 0.
    tesk_crypto::wipe(&cl, sizeof cl);
    cl.used = 1;
    memcpy(cl.key, r->key, 32);
    conn_clean_name(cl.name, p.name);
    cl.paired = tesk_unix_time();
    cl.last_seen = now;
  }
  // The parsed pass is wiped on every exit; only the raw pass bytes from the hello travel on
  // through *pass.
  tesk_crypto::wipe(&p, sizeof p);
  return ci;
}

}  // namespace

void host_send_reject(tesk_host *h, const tesk_rv_endpoint *to, int reason, uint64_t now) {
  // One BUCKET_REJECT (5/s, burst 10) serves every destination; beyond it rejects are dropped
  // without a trace.
  if (!host_bucket(h, BUCKET_REJECT, now)) return;
  uint8_t msg[TESK_HS_REJECT_SIZE];
  size_t n = tesk_hs_encode_reject(msg, sizeof msg, uint8_t(reason));
  conn_send(&h->base, to, msg, n);
}

void host_on_hello(tesk_host *h, const uint8_t *d, size_t len, const tesk_rv_endpoint *from, uint64_t now) {
  // Byte 2 is the packet type. Pass hellos are taken only by Enterprise hosts and plain hellos
  // only by the others. A plain hello to an Enterprise host is told a pass is required, while a
  // pass hello to another host is silently dropped.
  const bool pass_hello = d[2] == TESK_PKT_HS_INIT_PASS;
  if (pass_hello ? (len < TESK_HS_INIT_PASS_MIN || len > TESK_HS_INIT_PASS_MAX)
                 : (len != TESK_HS_INIT_SIZE && (len < TESK_HS_INIT2_MIN || len > TESK_HS_INIT2_MAX)))
    return;
  if (h->enterprise && !pass_hello) {
    host_send_reject(h, from, TESK_REJECT_PASS_REQUIRED, now);
    return;
  }
  if (!h->enterprise && pass_hello) return;

  uint8_t digest[16];
  // A byte-identical retransmission gets the cached answer before any rate limit or key agreement,
  // so a lost answer is resent without new keys or a new session.
  conn_blake2b16(digest, d, len);
  for (const auto &cl : h->clients) {
    if (cl.used && cl.answer_cached && tesk_crypto::verify16(digest, cl.hello_digest) == 0) {
      conn_send(&h->base, from, cl.answer, cl.answer_len);
      return;
    }
  }
  // The per-address bucket is tried first; when it refuses, the shared handshake bucket is not
  // drawn from, so one address cannot drain it.
  if (!host_hello_source_ok(h, from, now) || !host_bucket(h, BUCKET_HANDSHAKE, now)) return;

  hello_read r;
  memset(&r, 0, sizeof r);
  // A pass hello fills only the timestamp of r.info, so its version stays 0 from the memset and it
  // is answered in the version-1 form.
  int rc = pass_hello ? tesk_hs_host_read_pass(&r.hs, &h->base.identity, d, len, r.key, &r.info.timestamp, r.pass,
                                               &r.pass_len)
                      : tesk_hs_host_read2(&r.hs, &h->base.identity, d, len, r.key, &r.info);
  if (rc != 0) {
    read_wipe(&r);
    return;
  }

  int access = ACCESS_NONE;
  int reject = 0;
  const uint8_t *pass = nullptr;
  size_t pass_len = 0;
  uint8_t pass_digest[16] = {0};
  int ci = admit(h, pass_hello, &r, from, now, &access, &reject, &pass, &pass_len, pass_digest);
  if (ci < 0) {
    if (reject) host_send_reject(h, from, reject, now);
    read_wipe(&r);
    return;
  }
  host_client &cl = h->clients[ci];
  cl.last_seen = now;
  // newest_ts is raised only after an answer is built, so a hello that fails later steps does not
  // consume its timestamp.
  if (r.info.timestamp <= cl.newest_ts) {  // a replay, or older than an accepted hello
    read_wipe(&r);
    return;
  }
  // While another client's link has had a packet within HOST_BUSY_US (3 s), every new hello is
  // refused as BUSY; links of the same client do not block it, so a device can reconnect.
  for (const auto &l : h->links) {
    if (l.used && l.client != ci && now - l.last_packet < HOST_BUSY_US) {
      host_send_reject(h, from, TESK_REJECT_BUSY, now);
      read_wipe(&r);
      return;
    }
  }
  int si = session_slot(h);
  uint32_t id = 0;
  if (si < 0) {
    host_send_reject(h, from, TESK_REJECT_BUSY, now);
    read_wipe(&r);
    return;
  }
  // Clears the chosen slot, which may hold an evicted answered session, before it is reused; if
  // the id draw then fails, the slot stays free.
  host_session_free(h, si);
  if (new_session_id(h, &id) != 0) {
    read_wipe(&r);
    return;
  }
  uint8_t answer[HOST_ANSWER_MAX];
  size_t answer_len = 0;
  tesk_session keys;
  // Version-2 answers also carry the host's name.
  rc = r.info.version == 2 ? tesk_hs_host_respond2(&r.hs, id, h->base.name, answer, sizeof answer, &answer_len, &keys)
                           : tesk_hs_host_respond(&r.hs, id, answer, sizeof answer, &answer_len, &keys);
  if (rc != 0) {
    tesk_crypto::wipe(&keys, sizeof keys);
    read_wipe(&r);
    return;
  }
  host_session &s = h->sessions[si];
  s.state = HOST_SESSION_ANSWERED;
  s.keys = keys;
  s.client = ci;
  s.link = -1;
  s.created = now;
  conn_clean_name(s.name, r.info.version == 2 ? r.info.name : nullptr);
  s.access = access;
  // pass_len is 0 for plain hellos, so the session's pass fields keep what host_session_free left.
  if (pass_len) {
    memcpy(s.pass, pass, pass_len);
    s.pass_len = pass_len;
    memcpy(s.pass_digest, pass_digest, 16);
  }
  // Only the newest answer is cached per client; each accepted hello replaces the digest and
  // answer of the previous one.
  cl.newest_ts = r.info.timestamp;
  memcpy(cl.hello_digest, digest, 16);
  memcpy(cl.answer, answer, answer_len);
  cl.answer_len = answer_len;
  cl.answer_cached = 1;
  conn_send(&h->base, from, answer, answer_len);
  // The session holds its own copy of the keys; the local copy and the hello record are wiped.
  tesk_crypto::wipe(&keys, sizeof keys);
  read_wipe(&r);
}
