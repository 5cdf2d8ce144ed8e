// The client's pairing by PIN or password, approval by the host's user, and
// the access requests of a pass holder's sessions.
#include <cstring>

#include "core/conn/client/internal.h"
#include "core/protocol/packet_header.h"
#include "core/secure/crypto.h"
#include "tesk/conn_pairing.h"
#include "tesk/lists.h"
#include "tesk/pass.h"
#include "core/protocol/wire.h"

namespace {

using tesk_crypto::wipe;

// Interval for resending the current pairing message while no answer has come; each send in
// client_pair_work schedules the next one 500 ms later.
constexpr uint64_t kPairResendUs = 500 * CONN_MS;
// Deadline for the whole exchange. tesk_client_pair sets it for the query phase, and pair_start
// sets it again, 15 s after the init goes out.
constexpr uint64_t kPairDeadlineUs = 15 * CONN_S;
constexpr uint64_t kQueryEveryUs = 500 * CONN_MS;
// While the host has not yet reported that it is asking its user, access requests repeat every 250
// ms. Once a code is recorded they repeat every second.
constexpr uint64_t kAccessEveryUs = 250 * CONN_MS;
constexpr uint64_t kAccessAskingEveryUs = CONN_S;
// While the host's user is being asked, a handshaking session sends no hello earlier than one
// second after its first hello was built.
constexpr uint64_t kWaitHelloUs = CONN_S;
// Upper bound on the password derivation memory a host may ask for: 262144 KiB, that is 256 MiB.
// Larger values fail the pairing before any derivation starts.
constexpr uint32_t kMaxMemoryKib = 262144;

// QUERYING waits for a PAIR_INFO. INIT_SENT follows pair_start. CONFIRM_SENT follows the reply to
// a PAIR_RESP.
enum : int { PAIR_QUERYING = 0, PAIR_INIT_SENT = 2, PAIR_CONFIRM_SENT = 3 };

// A host key offered by the host or a server: the known key, else one whose
// key id begins with the key code, else any.
bool code_matches(const tesk_client *c, const uint8_t key[32]) {
  // With a known host key, only that exact key is accepted; verify32 returns 0 on equality.
  if (c->has_key) return tesk_crypto::verify32(c->host_key, key) == 0;
  if (!c->has_code) return true;
  uint8_t id[16];
  tesk_key_id(id, key);
  // Only the first 5 bytes of the 16-byte key id are compared with the code.
  return memcmp(id, c->code, 5) == 0;
}

// Clears the secret, the CPace state and the buffered init, both when a pairing ends and before a
// new one starts.
void pair_wipe(tesk_client *c) {
  wipe(c->secret, sizeof c->secret);
  tesk_pair_wipe(&c->pair);
  wipe(c->pair_init, sizeof c->pair_init);
  c->pair_init_len = 0;
}

void pair_fail(tesk_client *c, int reason, const char *why) {
  conn_log(&c->base, "pairing failed: %s", why);
  // The event carries the kind actually used, which differs from the requested one after a guessed
  // PIN was retried as a password.
  tesk_event *ev = conn_ev_push(&c->base, TESK_EV_PAIR_FAILED);
  ev->reason = reason;
  ev->kind = c->kind_used;
  c->mode = CLIENT_MODE_IDLE;
  pair_wipe(c);
}

void send_query_everywhere(tesk_client *c) {
  for (int i = 0; i < TESK_CLIENT_MAX_PATHS; ++i)
    if (client_path_usable(c, i)) client_send_pair_query(c, i);
}

// The CPace exchange with the settings the PAIR_INFO gave.
void pair_start(tesk_client *c, uint64_t now) {
  // A guessed PIN (kind_requested 0) falls back to the host's password when the host is not open
  // for PIN pairing. An explicitly requested PIN fails instead.
  const uint8_t flags = c->info_flags;
  if (c->kind_used == TESK_PAIR_PIN && !(flags & TESK_PAIR_INFO_PIN_OPEN)) {
    if (c->kind_requested == 0 && (flags & TESK_PAIR_INFO_PASSWORD_SET)) c->kind_used = TESK_PAIR_PASSWORD;
    else return pair_fail(c, TESK_PAIR_FAIL_NOT_PAIRING, "the host is not in pairing mode");
  }
  // 64 characters plus the terminator; the password branch fills it with the 64 hex digits of the
  // 32-byte hash.
  char cpace_secret[65];
  if (c->kind_used == TESK_PAIR_PASSWORD) {
    if (!(flags & TESK_PAIR_INFO_PASSWORD_SET)) return pair_fail(c, TESK_PAIR_FAIL_NOT_PAIRING, "the host has no password");
    if (flags & TESK_PAIR_INFO_PASSWORD_LOCKED)
      return pair_fail(c, TESK_PAIR_FAIL_LOCKED, "password pairing is locked on the host");
    uint8_t hash[32];
    // The memory bound is checked before the derivation runs, so a host's oversized parameter
    // never reaches tesk_password_derive.
    if (c->info_memory_kib > kMaxMemoryKib ||
        tesk_password_derive(hash, c->secret, c->info_salt, c->info_memory_kib, c->info_passes) != 0) {
      wipe(hash, sizeof hash);
      return pair_fail(c, TESK_PAIR_FAIL_NOT_PAIRING, "bad password parameters from the host");
    }
    tesk_hex_encode(cpace_secret, hash, 32);
    wipe(hash, sizeof hash);
    // Marks that the password path has been tried, which stops guess_again from retrying a second
    // time.
    c->derived = 1;
    // The resend and deadline timers below start from the moment the init is actually sent.
    now = tesk_now_us();  // the derivation takes time
  } else {
    // Pairing secrets longer than 64 bytes are cut there, as the exchange does.
    size_t n = strnlen(c->secret, sizeof cpace_secret - 1);
    memcpy(cpace_secret, c->secret, n);
    cpace_secret[n] = 0;
  }
  size_t len = 0;
  int rc = tesk_pair_client_start(&c->pair, &c->base.identity, c->base.name, cpace_secret, c->pair_init,
                                  sizeof c->pair_init, &len);
  wipe(cpace_secret, sizeof cpace_secret);
  // Any failure of tesk_pair_client_start is reported as NO_ANSWER, with the log naming the random
  // generator.
  if (rc != 0) return pair_fail(c, TESK_PAIR_FAIL_NO_ANSWER, "random generator failed");
  const bool password = c->kind_used == TESK_PAIR_PASSWORD;
  // Byte 3 of the init is set after it is built: 1 tells the host that the password is used, 0
  // that the PIN is.
  c->pair_init[3] = password ? 1 : 0;
  c->pair_init_len = len;
  c->pair_state = PAIR_INIT_SENT;
  c->pair_next_send = now + kPairResendUs;
  c->pair_deadline = now + kPairDeadlineUs;
  // Every later pairing message goes to pair_from, the endpoint whose PAIR_INFO started the
  // exchange.
  conn_send(&c->base, &c->pair_from, c->pair_init, c->pair_init_len);
  conn_log(&c->base, "pairing with %s", password ? "the password" : "the PIN");
}

// Six digits guessed as a PIN may be the host's password: one retry as such.
bool guess_again(tesk_client *c, uint64_t now) {
  // The retry happens only when the kind was guessed, the guess was PIN, no derivation has run yet
  // and the host has a password set. The derived flag makes it a single retry.
  if (c->kind_requested != 0 || c->kind_used != TESK_PAIR_PIN || c->derived ||
      !(c->info_flags & TESK_PAIR_INFO_PASSWORD_SET))
    return false;
  c->kind_used = TESK_PAIR_PASSWORD;
  pair_start(c, now);
  return true;
}

void on_pair_info(tesk_client *c, const uint8_t *d, size_t len, const tesk_rv_endpoint *from, uint64_t now) {
  tesk_pair_info info;
  // A PAIR_INFO counts only if it parses, echoes this client's query nonce and offers a host key
  // accepted by code_matches.
  if (tesk_pair_info_parse(d, len, &info) != 0 || info.nonce != c->query_nonce || !code_matches(c, info.host_key))
    return;
  if (c->mode == CLIENT_MODE_PAIRING) {
    // Only the first valid PAIR_INFO starts the exchange; pair_start moves the state off QUERYING,
    // so later ones are dropped here.
    if (c->pair_state != PAIR_QUERYING) return;
    c->info_flags = info.flags;
    memcpy(c->info_salt, info.salt, 16);
    memcpy(c->info_key, info.host_key, 32);
    c->info_memory_kib = info.memory_kib;
    c->info_passes = info.passes;
    c->pair_from = *from;
    pair_start(c, now);
    return;
  }
  // Outside pairing, the PAIR_INFO serves approval pairing. It is used only while connecting with
  // approval allowed, with no session up and with no PAIR_INFO received yet.
  if (!client_pair_query_wanted(c)) return;
  c->pair_info_received = 1;
  char name[64];
  // Byte 69 gives the host name's length, and its bytes follow the fixed part of the PAIR_INFO.
  memcpy(name, d + TESK_PAIR_INFO_MIN_SIZE, d[69]);
  name[d[69]] = 0;
  conn_clean_name(c->host_name, name);
  // code_matches already accepted this key, so with no key known it is adopted as the host key.
  if (!c->has_key) {
    c->has_key = 1;
    memcpy(c->host_key, info.host_key, 32);
    conn_log(&c->base, "host key from PAIR_INFO (\"%s\")", c->host_name);
  }
  // host_version below zero means the version is not yet known. A PAIR_INFO without the HS_V2 flag
  // marks the host as v1, and v1 has no approval pairing.
  if (!(info.flags & TESK_PAIR_INFO_HS_V2) && c->host_version < 0) {
    conn_log(&c->base, "host is v1: no approval pairing");
    c->host_version = 0;
  }
}

void paired(tesk_client *c, uint64_t now) {
  // The key proven by the exchange is checked again. For example, if the user gave a code and the
  // proven key's id does not begin with it, the pairing fails with KEY_MISMATCH even though the
  // exchange succeeded.
  if (!code_matches(c, c->pair.peer_key))
    return pair_fail(c, TESK_PAIR_FAIL_KEY_MISMATCH, "the host's key does not match the code");
  memcpy(c->host_key, c->pair.peer_key, 32);
  c->has_key = 1;
  conn_clean_name(c->host_name, c->pair.peer_name);
  char code[10];
  tesk_key_code(code, c->host_key);
  conn_log(&c->base, "paired with \"%s\" (%s)", c->host_name, code);
  tesk_event *ev = conn_ev_push(&c->base, TESK_EV_PAIRED);
  ev->kind = c->kind_used;
  conn_ev_peer(ev, c->host_key, c->host_name, &c->pair_from);
  // The pairing state is wiped only after the event has copied the key, name and endpoint.
  // Connecting then starts with the host key now known.
  pair_wipe(c);
  client_start_connecting(c, now);
}

void on_pair_answer(tesk_client *c, const uint8_t *d, size_t len, const tesk_rv_endpoint *from, uint64_t now) {
  // Answers are taken only while an init or confirm is outstanding, and below, only from
  // pair_from.
  if (c->mode != CLIENT_MODE_PAIRING || (c->pair_state != PAIR_INIT_SENT && c->pair_state != PAIR_CONFIRM_SENT))
    return;
  if (!tesk_rv_endpoint_equal(from, &c->pair_from)) return;
  const uint8_t type = d[2];
  if (type == TESK_PKT_PAIR_FAIL) {
    // A PAIR_FAIL must have the exact size and carry this exchange's session id in bytes 8 to 23.
    // The reason is in byte 24.
    if (len != TESK_PAIR_FAIL_SIZE || memcmp(d + 8, c->pair.sid, 16) != 0) return;
    const uint8_t reason = d[24];
    // A lockout is checked before guess_again, so a locked host is never retried with the
    // password.
    if (reason == TESK_PAIR_FAIL_TOO_MANY) return pair_fail(c, TESK_PAIR_FAIL_LOCKED, "too many attempts (locked)");
    // Any other failure may mean that the six digits were the host's password, so the password
    // retry comes first.
    if (guess_again(c, now)) return;
    if (reason == TESK_PAIR_FAIL_NOT_PAIRING) return pair_fail(c, TESK_PAIR_FAIL_NOT_PAIRING, "the host is not pairing");
    return pair_fail(c, TESK_PAIR_FAIL_WRONG_SECRET, "wrong PIN or password");
  }
  uint8_t out[TESK_PAIR_CONFIRM_MAX];
  size_t out_len = 0;
  // rc has different meanings by type. For PAIR_RESP, TESK_ERR_AUTH means the secrets differ and
  // TESK_OK with output means a confirm to send. For PAIR_DONE, 1 means the pairing completed.
  int rc = tesk_pair_handle(&c->pair, d, len, out, sizeof out, &out_len);
  if (type == TESK_PKT_PAIR_RESP) {
    if (rc == TESK_ERR_AUTH) {
      if (!guess_again(c, now)) pair_fail(c, TESK_PAIR_FAIL_WRONG_SECRET, "wrong PIN or password");
      return;
    }
    if (rc == TESK_OK && out_len) {
      conn_send(&c->base, from, out, out_len);
      c->pair_state = PAIR_CONFIRM_SENT;
      // Only the resend timer moves; the deadline set in pair_start still bounds the exchange.
      c->pair_next_send = now + kPairResendUs;
    }
  } else if (type == TESK_PKT_PAIR_DONE && rc == 1) {
    paired(c, now);
  }
}

void approval_fail(tesk_client *c, int reason, const char *why) {
  conn_log(&c->base, "approval pairing failed: %s", why);
  tesk_event *ev = conn_ev_push(&c->base, TESK_EV_PAIR_FAILED);
  ev->reason = reason;
  ev->kind = TESK_PAIR_APPROVAL;
  conn_ev_peer(ev, c->host_key, c->host_name, nullptr);
  // Every session is wiped and the client goes idle with no current path.
  for (auto &s : c->sessions) client_session_wipe(&s);
  c->mode = CLIENT_MODE_IDLE;
  c->current = -1;
  c->first_up = 0;
  c->waiting_for_user = 0;
}

void send_access(tesk_client *c, client_session *s, uint8_t flags) {
  // The request is all zeros except the header, and it is sealed with the session's current keys.
  uint8_t plain[TESK_ACCESS_REQUEST_SIZE] = {};
  tesk_wire::put_header(plain, TESK_VERSION_PLAIN, TESK_PKT_ACCESS, flags, 0);
  uint8_t sealed[TESK_ACCESS_REQUEST_SIZE + TESK_SEAL_OVERHEAD];
  size_t n = tesk_seal(&s->cur, plain, sizeof plain, sealed, sizeof sealed);
  // Before any path has been chosen, the request goes to the endpoint the handshake answer came
  // from.
  const tesk_rv_endpoint *to = c->current >= 0 ? &c->paths[c->current].ep : &s->answer_from;
  conn_send(&c->base, to, sealed, n);
}

}  // namespace

int tesk_client_pair(tesk_client *c, const char *secret, int kind) {
  // kind 0 asks for the kind to be guessed from the secret.
  if (!c || !secret || !*secret || kind < 0 || kind > TESK_PAIR_PASSWORD) return -1;
  size_t n = strnlen(secret, sizeof c->secret);
  // A secret as long as the buffer is refused, so at least one byte after the copied text stays as
  // pair_wipe left it.
  if (n >= sizeof c->secret) return -1;
  conn_guard guard(c->base.lock);
  // Pairing is refused while a pass is held.
  if (c->pass_len) return -1;
  uint64_t now = tesk_now_us();
  pair_wipe(c);
  memcpy(c->secret, secret, n);
  c->kind_requested = kind;
  c->kind_used = kind ? kind : tesk_secret_guess_kind(secret);
  c->mode = CLIENT_MODE_PAIRING;
  c->derived = 0;
  c->pair_state = PAIR_QUERYING;
  // A fresh nonce for each pairing; a PAIR_INFO must echo it to be accepted.
  c->query_nonce = random_u32();
  // Setting the send time to now makes the first client_pair_work query at once.
  c->pair_next_send = now;
  c->pair_deadline = now + kPairDeadlineUs;
  client_servers_reset_unfound(c, now);
  return 0;
}

uint64_t client_pair_work(tesk_client *c, uint64_t now, uint64_t wake, bool *active) {
  *active = true;
  if (now >= c->pair_deadline) {
    pair_fail(c, TESK_PAIR_FAIL_NO_ANSWER, c->pair_state == PAIR_QUERYING ? "no host answered"
                                                                          : "the host stopped answering");
    return wake;
  }
  if (now >= c->pair_next_send) {
    // Each state resends its own last message: the query to every usable path, the buffered init,
    // or the pairing state's last message after a confirm.
    if (c->pair_state == PAIR_QUERYING) {
      send_query_everywhere(c);
    } else if (c->pair_state == PAIR_INIT_SENT) {
      conn_send(&c->base, &c->pair_from, c->pair_init, c->pair_init_len);
    } else {
      size_t n = 0;
      const uint8_t *last = tesk_pair_last_message(&c->pair, &n);
      if (last) conn_send(&c->base, &c->pair_from, last, n);
    }
    c->pair_next_send = now + kPairResendUs;
  }
  // The next wake-up is the earliest of the caller's wake, the resend time and the deadline.
  if (c->pair_next_send < wake) wake = c->pair_next_send;
  if (c->pair_deadline < wake) wake = c->pair_deadline;
  return wake;
}

uint64_t client_approval_work(tesk_client *c, uint64_t now, uint64_t wake, bool *active) {
  *active = true;
  // The code deadline matters only until a host key is learned, whether from a PAIR_INFO or from a
  // lookup.
  if (!c->has_key && now >= c->code_deadline) {
    approval_fail(c, TESK_PAIR_FAIL_NO_ANSWER, "no host with that code answered");
    return wake;
  }
  if (c->waiting_for_user && now >= c->approval_deadline) {
    approval_fail(c, TESK_PAIR_FAIL_UNANSWERED, "nobody answered on the host");
    return wake;
  }
  // PAIR_INFO queries repeat every 500 ms until one arrives.
  if (!c->pair_info_received) {
    if (now >= c->next_query) {
      send_query_everywhere(c);
      c->next_query = now + kQueryEveryUs;
    }
    if (c->next_query < wake) wake = c->next_query;
  }
  if (!c->has_key && c->code_deadline < wake) wake = c->code_deadline;
  if (c->waiting_for_user && c->approval_deadline < wake) wake = c->approval_deadline;
  return wake;
}

int client_on_plain_pairing(tesk_client *c, const uint8_t *d, size_t len, const tesk_rv_endpoint *from,
                            uint64_t now) {
  if (d[2] == TESK_PKT_PAIR_INFO) on_pair_info(c, d, len, from, now);
  else on_pair_answer(c, d, len, from, now);
  return 0;
}

void client_on_approval_reject(tesk_client *c, int reason, const tesk_rv_endpoint *from, uint64_t now) {
  // A denial ends approval pairing. Any other reject starts the wait for the host's user once;
  // repeats are ignored until then.
  if (reason == TESK_REJECT_DENIED) return approval_fail(c, TESK_PAIR_FAIL_DENIED, "denied on the host");
  if (c->waiting_for_user) return;
  c->waiting_for_user = 1;
  c->approval_deadline = now + c->approval_wait_us;
  conn_log(&c->base, "waiting for the host's user to allow this device");
  tesk_event *ev = conn_ev_push(&c->base, TESK_EV_APPROVAL_WAIT);
  ev->kind = TESK_PAIR_APPROVAL;
  conn_ev_peer(ev, c->host_key, c->host_name, from);
  // This pushes back the hellos of waiting sessions. For example, a hello built at 10.0 s and due
  // again at 10.2 s is held until 11.0 s.
  for (auto &s : c->sessions) {
    if (s.state != SESSION_HANDSHAKING || !s.hellos[0].live) continue;
    uint64_t earliest = s.hellos[0].built + kWaitHelloUs;
    if (s.next_hello < earliest) s.next_hello = earliest;
  }
}

bool client_pair_query_wanted(const tesk_client *c) {
  if (c->mode == CLIENT_MODE_PAIRING) return c->pair_state == PAIR_QUERYING;
  // The same conditions that on_pair_info checks before using a PAIR_INFO for approval.
  return c->mode == CLIENT_MODE_CONNECTING && c->allow_approval && !client_any_up(c) && !c->pair_info_received;
}

void client_send_pair_query(tesk_client *c, int slot) {
  uint8_t query[TESK_PAIR_QUERY_SIZE];
  tesk_pair_query_make(query, c->query_nonce);
  conn_send(&c->base, &c->paths[slot].ep, query, sizeof query);
}

uint64_t client_access_work(tesk_client *c, client_session *s, uint64_t now, uint64_t wake, bool *active) {
  *active = true;
  if (now >= s->next_access) {
    send_access(c, s, 0);
    // Once the host has shown an approval code, the poll slows from 250 ms to 1 s.
    s->next_access = now + (s->code_recorded ? kAccessAskingEveryUs : kAccessEveryUs);
  }
  return s->next_access < wake ? s->next_access : wake;
}

int client_on_access(tesk_client *c, client_session *s, const uint8_t *plain, size_t len, uint64_t now) {
  // A null plain pointer signals that the handshake answer has just arrived, so the first request
  // is sent now.
  if (!plain) {  // the handshake answer just arrived: the first request
    send_access(c, s, 0);
    s->next_access = now + kAccessEveryUs;
    return 0;
  }
  if (len < TESK_ACCESS_REPLY_SIZE) return 0;
  // Reply layout: status in byte 8, refusal reason in byte 9, seconds as a u16 at byte 10, and a
  // 16-byte code at byte 12.
  const uint8_t status = plain[8];
  if (status == TESK_ACCESS_ASKING) {
    const uint8_t *value = plain + 12;
    const int seconds = tesk_wire::get_u16(plain + 10);
    // An event is raised only for the first code or a changed one; repeated codes just keep the
    // poll going.
    if (!s->code_recorded || memcmp(s->code, value, 16) != 0) {
      s->code_recorded = 1;
      memcpy(s->code, value, 16);
      tesk_event *ev = conn_ev_push(&c->base, TESK_EV_APPROVAL_CODE);
      ev->session_id = s->id;
      ev->reason = seconds;
      // The extra field is derived from the handshake hash and the host's code.
      tesk_pass_match_code(ev->extra, s->cur.handshake_hash, s->code);
      conn_log(&c->base, "the host is asking its user to approve (waits %d s)", seconds);
    }
    // The next poll comes within one second, even if a 250 ms schedule had placed it later.
    if (s->next_access > now + kAccessAskingEveryUs) s->next_access = now + kAccessAskingEveryUs;
  } else if (status == TESK_ACCESS_ALLOWED) {
    conn_log(&c->base, "approved at the host");
    client_session_come_up(c, s, now);
  } else if (status == TESK_ACCESS_REFUSED) {
    conn_log(&c->base, "the host refused access (reason %d)", int(plain[9]));
    tesk_event *ev = conn_ev_push(&c->base, TESK_EV_REJECTED);
    ev->reason = plain[9];
    ev->session_id = s->id;
    conn_ev_peer(ev, c->host_key, nullptr, nullptr);
    // After a refusal the session is wiped, and the client goes idle if no session remains.
    client_session_wipe(s);
    client_go_idle_if_empty(c);
  }
  return 0;
}
