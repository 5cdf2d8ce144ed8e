// The host's PIN and password pairing: the PIN and its window, the password
// record, answers to PAIR_QUERY, the CPace messages with attempt counting and
// lockouts.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/conn/host/internal.h"
#include "core/protocol/packet_header.h"
#include "core/secure/crypto.h"
#include "tesk/conn_pairing.h"
#include "tesk/lists.h"
#include "core/protocol/wire.h"

namespace {

using tesk_crypto::wipe;

// Label that must open every stored password record; load_record rejects any other first field.
constexpr char kRecordLabel[] = "zavizuviru-pw1";
// A started attempt that gets no confirmation within 10 seconds is counted as failed by
// host_pairing_work.
constexpr uint64_t kUnconfirmedUs = 10 * CONN_S;
// New password attempts (not repeats) are accepted at most once per second. Faster starts are
// dropped without a reply.
constexpr uint64_t kPasswordStartGapUs = CONN_S;
// PIN window used when tesk_host_pairing_open is given 0 seconds.
constexpr uint64_t kPinWindowDefaultS = 120;

const char *kind_word(int kind) { return kind == TESK_PAIR_PIN ? "PIN" : "password"; }

host_pair_attempt &attempt_of(tesk_host *h, int kind) {
  return kind == TESK_PAIR_PIN ? h->pairing.pin_try : h->pairing.pw_try;
}

tesk_pair_ctx &ctx_of(tesk_host *h, int kind) { return kind == TESK_PAIR_PIN ? h->pairing.pin_ctx : h->pairing.pw_ctx; }

// The CPace secret of password pairing: the stored hash as 64 lowercase hex digits.
void start_password_ctx(tesk_host *h) {
  // 65 bytes hold the 64 hex digits plus the terminator. Restarting the context also clears any
  // open password attempt.
  char hex[65];
  tesk_hex_encode(hex, h->pairing.hash, 32);
  tesk_pair_host_init(&h->pairing.pw_ctx, &h->base.identity, h->base.name, hex, h->password_attempts);
  wipe(hex, sizeof hex);
  wipe(&h->pairing.pw_try, sizeof h->pairing.pw_try);
}

// Draws a new PIN and starts its context. false when the random source fails:
// the old PIN and its context are wiped then, so no fixed or stale PIN pairs.
bool new_pin(tesk_host *h) {
  uint32_t v = 0;
  bool drawn = false;
  do {
    v = random_u32(&drawn);
  } while (drawn && v > 4293999999u);
  // The running attempt is cleared whether or not a new PIN is drawn.
  wipe(&h->pairing.pin_try, sizeof h->pairing.pin_try);
  if (!drawn) {
    wipe(h->pairing.pin, sizeof h->pairing.pin);
    wipe(&h->pairing.pin_ctx, sizeof h->pairing.pin_ctx);
    conn_log(&h->base, "no new PIN: random generator failed");
    return false;
  }
  // Zero-padded to six digits, so v = 4207 gives the PIN "004207".
  snprintf(h->pairing.pin, sizeof h->pairing.pin, "%06u", v % 1000000u);
  tesk_pair_host_init(&h->pairing.pin_ctx, &h->base.identity, h->base.name, h->pairing.pin, h->pin_attempts);
  return true;
}

void fail_attempt(tesk_host *h, int kind, const char *why) {
  host_pair_attempt &a = attempt_of(h, kind);
  // Returns early when no attempt is active, so repeated calls for one attempt log and report it
  // once.
  if (!a.active) return;
  char at[64];
  conn_log(&h->base, "pairing attempt %d (%s) from %s failed: %s", a.number, kind_word(kind),
           conn_addr_str(&a.from, at, sizeof at), why);
  tesk_event *ev = conn_ev_push(&h->base, TESK_EV_PAIR_ATTEMPT_FAILED);
  ev->reason = 1;
  ev->kind = kind;
  ev->endpoint = a.from;
  wipe(&a, sizeof a);
}

// The allowed attempts are used up: a PIN is replaced and, like the password,
// locked for the lockout length, so guessing stays at attempts per lockout.
void lock_kind(tesk_host *h, int kind, const tesk_rv_endpoint *last_from, uint64_t now) {
  char at[64];
  conn_addr_str(last_from, at, sizeof at);
  // Both kinds use password_lockout_us. The logged seconds are truncated to whole seconds.
  unsigned long long secs = (unsigned long long)(h->password_lockout_us / CONN_S);
  if (kind == TESK_PAIR_PIN) {
    h->pairing.pin_lockout_end = now + h->password_lockout_us;
    conn_log(&h->base, "PIN pairing locked for %llu s after %d attempts (last from %s): new PIN", secs,
             h->pin_attempts, at);
    // If no new PIN can be drawn, the PIN window is closed and no TESK_EV_NEW_PIN is raised.
    if (!new_pin(h)) {
      if (h->pairing.pin_open) host_pin_close(h, "no new PIN");
      return;
    }
    tesk_event *ev = conn_ev_push(&h->base, TESK_EV_NEW_PIN);
    ev->kind = TESK_PAIR_PIN;
  } else {
    h->pairing.pw_lockout_end = now + h->password_lockout_us;
    conn_log(&h->base, "password pairing locked for %llu s after %d attempts (last from %s)", secs,
             h->password_attempts, at);
  }
}

bool locked(const tesk_host *h, int kind, uint64_t now) {
  uint64_t end = kind == TESK_PAIR_PIN ? h->pairing.pin_lockout_end : h->pairing.pw_lockout_end;
  // An end of 0 means no lockout was set.
  return end != 0 && now < end;
}

// After a failed confirmation: the last allowed attempt locks at once.
void lock_if_used_up(tesk_host *h, int kind, const tesk_rv_endpoint *from, uint64_t now) {
  const tesk_pair_ctx &ctx = ctx_of(h, kind);
  // A kind that is already locked is not locked again, so the lockout end is not pushed further
  // out.
  if (ctx.attempts_used >= ctx.attempt_limit && !locked(h, kind, now)) lock_kind(h, kind, from, now);
}

void send_fail(tesk_host *h, const tesk_rv_endpoint *to, const uint8_t sid[16], uint8_t reason, uint64_t now) {
  // Failure replies are rate-limited by fail_bucket. When it is empty, the reply is dropped
  // silently.
  if (!conn_bucket_take(&h->pairing.fail_bucket, 5, 10, now)) return;
  uint8_t msg[TESK_PAIR_FAIL_SIZE];
  size_t n = tesk_pair_encode_fail(msg, sizeof msg, sid, reason);
  conn_send(&h->base, to, msg, n);
}

void on_query(tesk_host *h, const uint8_t *d, size_t len, const tesk_rv_endpoint *from, uint64_t now) {
  // Replies are rate-limited by query_bucket. A query of any other length is ignored.
  if (len != TESK_PAIR_QUERY_SIZE || !conn_bucket_take(&h->pairing.query_bucket, 20, 40, now)) return;
  const host_pairing &p = h->pairing;
  uint8_t out[TESK_PAIR_INFO_MIN_SIZE + 63];
  memset(out, 0, sizeof out);
  tesk_wire::put_header(out, TESK_VERSION_PLAIN, TESK_PKT_PAIR_INFO, 0, 0);
  // Bytes 8..11 of the query are echoed so the asker can match the reply. Flags go to byte 12, the
  // password cost and salt to 13..36, the host's public key to 37..68, and the name length and
  // name from 69 on.
  memcpy(out + 8, d + 8, 4);
  uint8_t flags = 0;
  // In enterprise mode no pairing flags or password parameters are offered.
  if (!h->enterprise) {
    if (p.pin_open) flags |= TESK_PAIR_INFO_PIN_OPEN;
    if (p.pw_set) {
      flags |= TESK_PAIR_INFO_PASSWORD_SET;
      if (locked(h, TESK_PAIR_PASSWORD, now)) flags |= TESK_PAIR_INFO_PASSWORD_LOCKED;
      // Cost and salt are sent only when a password is set, so the device can derive the same hash
      // from the typed password.
      tesk_wire::put_u32(out + 13, p.memory_kib);
      tesk_wire::put_u32(out + 17, p.passes);
      memcpy(out + 21, p.salt, 16);
    }
    if (h->approval_on) flags |= TESK_PAIR_INFO_APPROVAL;
    flags |= TESK_PAIR_INFO_HS_V2;
  }
  out[12] = flags;
  memcpy(out + 37, h->base.identity.public_key, 32);
  size_t n = strlen(h->base.name);
  // The name is cut to 63 bytes, and the reply shrinks to the length actually used.
  if (n > 63) n = 63;
  out[69] = uint8_t(n);
  memcpy(out + 70, h->base.name, n);
  conn_send(&h->base, from, out, TESK_PAIR_INFO_MIN_SIZE + n);
}

void on_init(tesk_host *h, const uint8_t *d, size_t len, const tesk_rv_endpoint *from, uint64_t now) {
  if (len != TESK_PAIR_INIT_SIZE || d[3] > 1) return;
  if (!conn_bucket_take(&h->pairing.start_bucket, 10, 20, now)) return;
  host_pairing &p = h->pairing;
  const uint8_t *sid = d + 8;
  // Byte 3 selects the kind: 0 is PIN, 1 is password, and any larger value is dropped above.
  const int kind = d[3] == 1 ? TESK_PAIR_PASSWORD : TESK_PAIR_PIN;
  tesk_pair_ctx &ctx = ctx_of(h, kind);
  // A repeat is the same sid on a context that has already answered. It skips the start gap and
  // the full-list check so that a lost reply can be resent.
  const bool repeat = memcmp(ctx.sid, sid, 16) == 0 &&
                      (ctx.state == TESK_PAIR_RESP_SENT || ctx.state == TESK_PAIR_FINISHED);
  if (kind == TESK_PAIR_PASSWORD) {
    if (!p.pw_set || h->enterprise) return send_fail(h, from, sid, TESK_PAIR_FAIL_NOT_PAIRING, now);
    if (locked(h, kind, now)) return send_fail(h, from, sid, TESK_PAIR_FAIL_TOO_MANY, now);
    if (!repeat && p.pw_last_start != 0 && now - p.pw_last_start < kPasswordStartGapUs) return;
  } else {
    if (!p.pin_open || h->enterprise) return send_fail(h, from, sid, TESK_PAIR_FAIL_NOT_PAIRING, now);
    if (locked(h, kind, now)) return send_fail(h, from, sid, TESK_PAIR_FAIL_TOO_MANY, now);
  }
  // A pairing that could not be stored must not be confirmed to the device.
  if (!repeat && host_device_list_full(h)) return send_fail(h, from, sid, TESK_PAIR_FAIL_NOT_PAIRING, now);

  uint8_t msg[TESK_PAIR_INIT_SIZE];
  memcpy(msg, d, sizeof msg);
  // The copy with the kind byte cleared is what the shared handler receives.
  msg[3] = 0;
  const int used_before = ctx.attempts_used;
  uint8_t out[TESK_PAIR_RESP_MAX];
  size_t out_len = 0;
  int rc = tesk_pair_handle(&ctx, msg, sizeof msg, out, sizeof out, &out_len);
  char at[64];
  conn_addr_str(from, at, sizeof at);
  // The context refused because the attempt limit is reached. Its reply still goes out, any
  // running attempt is failed, and the kind is locked at once.
  if (rc == TESK_ERR_ATTEMPTS) {
    conn_send(&h->base, from, out, out_len);
    fail_attempt(h, kind, "no confirmation");
    tesk_event *ev = conn_ev_push(&h->base, TESK_EV_PAIR_ATTEMPT_FAILED);
    ev->reason = 2;
    ev->kind = kind;
    ev->endpoint = *from;
    lock_kind(h, kind, from, now);
    return;
  }
  if (rc != TESK_OK) return;
  // A changed attempt count marks a newly counted attempt. A repeat leaves the count unchanged and
  // only resends the reply.
  if (ctx.attempts_used != used_before) {
    fail_attempt(h, kind, "replaced by a new attempt");
    host_pair_attempt &a = attempt_of(h, kind);
    a.active = 1;
    a.number = ctx.attempts_used;
    memcpy(a.sid, sid, 16);
    a.start = now;
    a.from = *from;
    if (kind == TESK_PAIR_PASSWORD) p.pw_last_start = now;
    conn_log(&h->base, "pairing attempt %d/%d (%s) from %s", a.number, int(ctx.attempt_limit), kind_word(kind), at);
    tesk_event *ev = conn_ev_push(&h->base, TESK_EV_PAIR_ATTEMPT);
    ev->reason = a.number;
    ev->kind = kind;
    ev->endpoint = *from;
  }
  conn_send(&h->base, from, out, out_len);
}

void on_confirm(tesk_host *h, const uint8_t *d, size_t len, const tesk_rv_endpoint *from, uint64_t now) {
  // The message needs at least the 8-byte header and the 16-byte sid.
  if (len < 24) return;
  const uint8_t *sid = d + 8;
  auto running = [&](const tesk_pair_ctx &ctx) {
    return memcmp(ctx.sid, sid, 16) == 0 && (ctx.state == TESK_PAIR_RESP_SENT || ctx.state == TESK_PAIR_FINISHED);
  };
  int kind = 0;
  // The PIN context is matched first. The password context is matched only while a password is
  // set.
  if (running(h->pairing.pin_ctx)) kind = TESK_PAIR_PIN;
  else if (h->pairing.pw_set && running(h->pairing.pw_ctx)) kind = TESK_PAIR_PASSWORD;
  if (!kind) return;
  tesk_pair_ctx &ctx = ctx_of(h, kind);
  if (ctx.state == TESK_PAIR_RESP_SENT && host_device_list_full(h)) {
    // Another pairing took the last place meanwhile.
    ctx.state = TESK_PAIR_HOST_WAITING;
    send_fail(h, from, sid, TESK_PAIR_FAIL_NOT_PAIRING, now);
    fail_attempt(h, kind, "the device list is full");
    return;
  }
  const bool first = ctx.state == TESK_PAIR_RESP_SENT;
  uint8_t out[TESK_PAIR_DONE_SIZE];
  size_t out_len = 0;
  int rc = tesk_pair_handle(&ctx, d, len, out, sizeof out, &out_len);
  // The handler's reply is sent whatever the result, so the device learns about both success and
  // failure.
  conn_send(&h->base, from, out, out_len);
  if (rc == TESK_ERR_AUTH) {
    fail_attempt(h, kind, "bad confirmation");
    lock_if_used_up(h, kind, from, now);
    return;
  }
  // Only the first successful finish stores the device. A repeated confirm to a finished context
  // just gets the reply again.
  if (rc != 1 || !first) return;
  wipe(&attempt_of(h, kind), sizeof(host_pair_attempt));
  // A success resets the attempt count of this context.
  ctx.attempts_used = 0;
  bool added = false;
  // In enterprise mode no device is stored, so slot stays -1 and no paired event is raised.
  int slot = h->enterprise ? -1 : host_device_store(h, ctx.peer_key, ctx.peer_name, &added);
  char code[10], at[64];
  tesk_key_code(code, ctx.peer_key);
  conn_log(&h->base, "paired with \"%s\" (%s) from %s using the %s%s", slot >= 0 ? h->clients[slot].name : "", code,
           conn_addr_str(from, at, sizeof at), kind_word(kind), slot >= 0 ? "" : " BUT THE LIST IS FULL");
  if (slot < 0) return;
  tesk_event *ev = conn_ev_push(&h->base, TESK_EV_CLIENT_PAIRED);
  ev->kind = kind;
  ev->path_kind = host_endpoint_kind(h, from);
  conn_ev_peer(ev, ctx.peer_key, h->clients[slot].name, from);
  // A successful PIN pairing closes the PIN window.
  if (kind == TESK_PAIR_PIN && h->pairing.pin_open) host_pin_close(h, "paired");
}

bool hex_field(const char *text, size_t digits, uint8_t *out) {
  // The length must match exactly and every character must be a hex digit before decoding.
  if (strlen(text) != digits) return false;
  for (size_t i = 0; i < digits; ++i) {
    char ch = text[i];
    bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex) return false;
  }
  return tesk_hex_decode(out, digits / 2, text) == 0;
}

bool number_field(const char *text, uint32_t lo, uint32_t hi, uint32_t *out) {
  // At most seven digits, so v stays below 10,000,000 and cannot overflow. An empty field is
  // rejected.
  if (!*text || strlen(text) > 7) return false;
  uint32_t v = 0;
  for (const char *c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    v = v * 10 + uint32_t(*c - '0');
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// "zavizuviru-pw1 <salt> <memory> <passes> <hash>", single spaces. The copy is
// wiped: the hash is as good as the password for pairing.
bool load_record(tesk_host *h, const char *record) {
  char copy[256];
  size_t n = strnlen(record, sizeof copy);
  if (n >= sizeof copy) return false;
  // n + 1 also copies the terminator, which strnlen guarantees lies inside the buffer.
  memcpy(copy, record, n + 1);
  char *fields[5];
  int count = 0;
  char *at = copy;
  bool ok = true;
  // The record is split at single spaces into at most five fields. Because the last field must
  // contain no space, a sixth field fails the check. A doubled space leaves an empty field, which
  // the checks below reject.
  while (ok && count < 5) {
    fields[count++] = at;
    char *space = strchr(at, ' ');
    if (!space) break;
    *space = 0;
    at = space + 1;
  }
  ok = count == 5 && !strchr(fields[4], ' ');
  host_pairing &p = h->pairing;
  uint8_t salt[16], hash[32];
  uint32_t memory = 0, passes = 0;
  // Memory must lie within 8..1048576 KiB and passes within 1..16. The host's state is changed
  // only when every field parses.
  ok = ok && strcmp(fields[0], kRecordLabel) == 0 && hex_field(fields[1], 32, salt) &&
       number_field(fields[2], 8, 1048576, &memory) && number_field(fields[3], 1, 16, &passes) &&
       hex_field(fields[4], 64, hash);
  if (ok) {
    memcpy(p.salt, salt, 16);
    memcpy(p.hash, hash, 32);
    p.memory_kib = memory;
    p.passes = passes;
    p.pw_set = 1;
  }
  wipe(copy, sizeof copy);
  wipe(hash, sizeof hash);
  return ok;
}

}  // namespace

void host_pin_close(tesk_host *h, const char *why) {
  host_pairing &p = h->pairing;
  // A window end of 0 is also the "no time limit" value used by host_pairing_work.
  p.pin_open = 0;
  p.pin_window_end = 0;
  wipe(p.pin, sizeof p.pin);
  conn_log(&h->base, "pairing closed (%s)", why);
  conn_ev_push(&h->base, TESK_EV_PAIRING_CLOSED);
}

void host_pairing_init(tesk_host *h, const char *password_record, uint64_t now) {
  host_pairing &p = h->pairing;
  // The three rate buckets are filled here; on_query, on_init and send_fail draw from them.
  conn_bucket_init(&p.query_bucket, 40, now);
  conn_bucket_init(&p.start_bucket, 20, now);
  conn_bucket_init(&p.fail_bucket, 10, now);
  if (password_record) {
    if (load_record(h, password_record)) start_password_ctx(h);
    else conn_log(&h->base, "stored password is unreadable; password pairing is off");
  }
  bool any = false;
  for (const auto &cl : h->clients) any = any || cl.used;
  // Without a PIN of its own, PIN pairing stays closed.
  if (new_pin(h) && !any && !h->enterprise) p.pin_open = 1;
}

uint64_t host_pairing_work(tesk_host *h, uint64_t now, uint64_t wake) {
  host_pairing &p = h->pairing;
  // Only a window with an end time times out.
  if (p.pin_open && p.pin_window_end) {
    if (now >= p.pin_window_end) host_pin_close(h, "timed out");
    else if (p.pin_window_end < wake) wake = p.pin_window_end;
  }
  for (int kind : {TESK_PAIR_PIN, TESK_PAIR_PASSWORD}) {
    host_pair_attempt &a = attempt_of(h, kind);
    if (!a.active) continue;
    uint64_t due = a.start + kUnconfirmedUs;
    if (now >= due) {
      // The endpoint is copied because fail_attempt wipes the attempt record.
      tesk_rv_endpoint from = a.from;
      fail_attempt(h, kind, kind == TESK_PAIR_PIN ? "no confirmation (wrong PIN?)" : "no confirmation (wrong password?)");
      lock_if_used_up(h, kind, &from, now);
    } else if (due < wake) {
      wake = due;
    }
  }
  if (p.pw_lockout_end) {
    if (now >= p.pw_lockout_end) {
      p.pw_lockout_end = 0;
      conn_log(&h->base, "password pairing unlocked");
      // After the lockout the password context restarts, which also resets its attempt count.
      if (p.pw_set) start_password_ctx(h);
    } else if (p.pw_lockout_end < wake) {
      wake = p.pw_lockout_end;
    }
  }
  if (p.pin_lockout_end) {
    if (now >= p.pin_lockout_end) {
      p.pin_lockout_end = 0;
      // No new PIN is drawn here, because lock_kind already replaced it when the lock began.
      conn_log(&h->base, "PIN pairing unlocked");
    } else if (p.pin_lockout_end < wake) {
      wake = p.pin_lockout_end;
    }
  }
  return host_approval_work(h, now, wake);
}

int host_on_pairing(tesk_host *h, const uint8_t *d, size_t len, const tesk_rv_endpoint *from, uint64_t now) {
  // Byte 2 of the header is the packet type. Unknown types are ignored, and the result is always
  // 0.
  switch (d[2]) {
    case TESK_PKT_PAIR_QUERY:
      on_query(h, d, len, from, now);
      break;
    case TESK_PKT_PAIR_INIT:
      on_init(h, d, len, from, now);
      break;
    case TESK_PKT_PAIR_CONFIRM:
      on_confirm(h, d, len, from, now);
      break;
    default:
      break;
  }
  return 0;
}

int tesk_host_pairing_open(tesk_host *h, uint32_t seconds) {
  if (!h) return -1;
  conn_guard guard(h->base.lock);
  if (h->enterprise) return -1;
  // Every opening draws a fresh PIN. If the draw fails, any open window is closed and -1 is
  // returned.
  if (!new_pin(h)) {
    if (h->pairing.pin_open) host_pin_close(h, "no new PIN");
    return -1;
  }
  uint64_t s = seconds ? seconds : kPinWindowDefaultS;
  h->pairing.pin_open = 1;
  // The window starts at the time of the call, for example 120 s from now when seconds is 0.
  h->pairing.pin_window_end = tesk_now_us() + s * CONN_S;
  conn_log(&h->base, "pairing open for %u s", unsigned(s));
  return 0;
}

void tesk_host_pairing_close(tesk_host *h) {
  if (!h) return;
  conn_guard guard(h->base.lock);
  if (h->pairing.pin_open) host_pin_close(h, "closed");
}

void tesk_host_pairing_status(tesk_host *h, tesk_pairing_status *out) {
  if (!out) return;
  memset(out, 0, sizeof *out);
  if (!h) return;
  conn_guard guard(h->base.lock);
  uint64_t now = tesk_now_us();
  const host_pairing &p = h->pairing;
  tesk_key_code(out->key_code, h->base.identity.public_key);
  out->pin_open = p.pin_open;
  if (p.pin_open) {
    memcpy(out->pin, p.pin, sizeof out->pin);
    // The remaining time is rounded up to whole seconds, so 1.2 s left shows as 2.
    if (p.pin_window_end > now) out->seconds_left = uint32_t((p.pin_window_end - now + CONN_S - 1) / CONN_S);
  }
  out->password_set = p.pw_set;
  out->password_locked = locked(h, TESK_PAIR_PASSWORD, now) ? 1 : 0;
  out->pin_locked = locked(h, TESK_PAIR_PIN, now) ? 1 : 0;
}

int tesk_host_set_password(tesk_host *h, const char *password, char *record, size_t capacity) {
  // Checks that a non-empty password was passed and that the record buffer has at least
  // TESK_PASSWORD_RECORD_MIN bytes.
  if (!h || !password || !*password || !record || capacity < TESK_PASSWORD_RECORD_MIN) return -1;
  conn_guard guard(h->base.lock);
  if (h->enterprise) return -1;
  uint8_t salt[16], hash[32];
  if (tesk_random_bytes(salt, sizeof salt) != 0 ||
      tesk_password_derive(hash, password, salt, TESK_PASSWORD_MEMORY_KIB, TESK_PASSWORD_PASSES) != 0) {
    wipe(hash, sizeof hash);
    return -1;
  }
  char salt_hex[33], hash_hex[65];
  tesk_hex_encode(salt_hex, salt, 16);
  tesk_hex_encode(hash_hex, hash, 32);
  // The record has the format that load_record reads back, with the current cost settings.
  snprintf(record, capacity, "%s %s %u %u %s", kRecordLabel, salt_hex, unsigned(TESK_PASSWORD_MEMORY_KIB),
           unsigned(TESK_PASSWORD_PASSES), hash_hex);
  host_pairing &p = h->pairing;
  memcpy(p.salt, salt, 16);
  memcpy(p.hash, hash, 32);
  p.memory_kib = TESK_PASSWORD_MEMORY_KIB;
  p.passes = TESK_PASSWORD_PASSES;
  p.pw_set = 1;
  // A new password also ends any password lockout and start gap, and restarts the context.
  p.pw_lockout_end = 0;
  p.pw_last_start = 0;
  start_password_ctx(h);
  wipe(hash, sizeof hash);
  wipe(hash_hex, sizeof hash_hex);
  conn_log(&h->base, "pairing password set");
  return 0;
}

void tesk_host_clear_password(tesk_host *h) {
  if (!h) return;
  conn_guard guard(h->base.lock);
  host_pairing &p = h->pairing;
  // Clears the record and the password context. PIN pairing is untouched.
  p.pw_set = 0;
  wipe(p.hash, sizeof p.hash);
  wipe(p.salt, sizeof p.salt);
  p.memory_kib = p.passes = 0;
  tesk_pair_wipe(&p.pw_ctx);
  wipe(&p.pw_try, sizeof p.pw_try);
  conn_log(&h->base, "pairing password cleared");
}
