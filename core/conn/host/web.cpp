// Web signalling: browser offers, answers, candidates and closes carried in
// fragments through a relay server. The host checks that each message is
// text and queues it for its owner; it never interprets the texts.
#include <cstring>
#include <new>

#include "core/conn/host/internal.h"
#include "tesk/conn_host_relay.h"
#include "core/secure/crypto.h"

namespace {

// Eight session slots and an eight-entry signal queue. The bucket limits how fast new sessions
// open: burst 8, refill argument 4.
constexpr int WEB_SESSIONS = 8;
constexpr int WEB_QUEUE = 8;
constexpr uint32_t WEB_RATE = 4;
constexpr uint32_t WEB_BURST = 8;
// Once all slots are full, an unanswered session older than 5 s may be replaced. Unanswered
// sessions expire at 30 s, and any session expires after 120 s without a fragment.
constexpr uint64_t REPLACE_AFTER_US = 5 * CONN_S;
constexpr uint64_t UNANSWERED_US = 30 * CONN_S;
constexpr uint64_t INACTIVE_US = 120 * CONN_S;
// The longest label allowed before the '\n' in a candidate text.
constexpr size_t LABEL_MAX = 63;

}  // namespace

// offered is set once the first complete OFFER is queued. answered is set when the owner sends an
// answer, and that answer is kept so a repeated OFFER can be answered again.
struct host_web_session {
  int32_t used;
  int32_t server;
  int32_t offered;
  int32_t answered;
  uint32_t id;
  uint64_t created;
  uint64_t last_activity;
  tesk_rv_web_reasm reasm;
  char answer[TESK_WEB_SIGNAL_MAX];
  size_t answer_len;
};

// The queue is a ring given by head and count. key_id is derived from the host's public key, and
// an OFFER that opens a session must carry it.
struct host_web {
  host_web_session sessions[WEB_SESSIONS];
  tesk_web_signal queue[WEB_QUEUE];
  int32_t head;
  int32_t count;
  uint8_t key_id[16];
  conn_bucket bucket;
};

// The block is wiped before it is freed, since it holds the queued texts and answers.
host_web_holder::~host_web_holder() {
  if (!block) return;
  tesk_crypto::wipe(block, sizeof *block);
  ::operator delete(block);
  block = nullptr;
}

namespace {

void clear_session(host_web_session &s) {
  s.used = s.offered = s.answered = 0;
  s.id = 0;
  s.server = -1;
  s.answer_len = 0;
  tesk_rv_web_reasm_reset(&s.reasm);
}

// Created on the first OFFER with a nothrow allocation; on failure that OFFER is dropped. Zeroing
// leaves every session unused and the queue empty.
host_web *make_block(tesk_host *h, uint64_t now) {
  void *mem = ::operator new(sizeof(host_web), std::nothrow);
  if (!mem) return nullptr;
  memset(mem, 0, sizeof(host_web));
  auto *w = static_cast<host_web *>(mem);
  tesk_key_id(w->key_id, h->base.identity.public_key);
  conn_bucket_init(&w->bucket, WEB_BURST, now);
  h->web.block = w;
  return w;
}

host_web_session *find(host_web *w, int server, uint32_t id) {
  for (auto &s : w->sessions)
    if (s.used && s.server == server && s.id == id) return &s;
  return nullptr;
}

// Takes a free slot first, otherwise the oldest unanswered slot older than REPLACE_AFTER_US. A
// token is taken only once a slot is found, so a refusal for lack of slots costs nothing. If all 8
// slots are answered, this returns null.
host_web_session *open_session(host_web *w, int server, uint32_t id, uint64_t now) {
  host_web_session *pick = nullptr;
  for (auto &s : w->sessions)
    if (!s.used) {
      pick = &s;
      break;
    }
  if (!pick)
    for (auto &s : w->sessions)
      if (!s.answered && now - s.created > REPLACE_AFTER_US && (!pick || s.created < pick->created)) pick = &s;
  if (!pick || !conn_bucket_take(&w->bucket, WEB_RATE, WEB_BURST, now)) return nullptr;
  clear_session(*pick);
  pick->used = 1;
  pick->server = server;
  pick->id = id;
  pick->created = now;
  return pick;
}

// Appends a message for the owner; label and endpoint may be null.
void queue(tesk_host *h, int kind, const host_web_session &s, const tesk_rv_endpoint *ep, const char *label,
           size_t label_len, const char *text, size_t len) {
  host_web *w = h->web.block;
  // When the queue is full the message is dropped with a log line; the owner frees space by
  // calling tesk_host_web_signal_get.
  if (w->count >= WEB_QUEUE) {
    conn_log(&h->base, "web session %08x: signal queue full, dropped a message", unsigned(s.id));
    return;
  }
  // The tail slot is (head + count) % 8. For example, head 6 and count 3 gives slot 1.
  tesk_web_signal &q = w->queue[(w->head + w->count) % WEB_QUEUE];
  memset(&q, 0, sizeof q);
  q.kind = kind;
  q.session = s.id;
  q.server_index = s.server;
  if (ep) q.endpoint = *ep;
  if (label) memcpy(q.label, label, label_len);
  memcpy(q.text, text, len);
  q.length = uint32_t(len);
  ++w->count;
  // Each queued message also raises a TESK_EV_WEB_SIGNAL carrying its kind, session and server.
  tesk_event *ev = conn_ev_push(&h->base, TESK_EV_WEB_SIGNAL);
  ev->reason = kind;
  ev->session_id = s.id;
  ev->server_index = s.server;
  if (ep) ev->endpoint = *ep;
}

// Splits text into the fragments that tesk_rv_web_frag_count gives, encodes each with the server
// key into buf, and sends them in order. It returns -1 if the server has no address, the count is
// 0 or less, or any fragment fails; fragments already sent stay sent.
int send_text(tesk_host *h, int server, uint8_t type, uint32_t id, const char *text, size_t len) {
  if (server < 0 || server >= h->base.server_count || conn_ep_empty(&h->base.servers[server].ep)) return -1;
  int count = tesk_rv_web_frag_count(len);
  if (count <= 0) return -1;
  tesk_rv_web_msg m;
  uint8_t buf[1100];
  for (int i = 0; i < count; ++i) {
    memset(&m, 0, sizeof m);
    m.type = type;
    m.id = id;
    if (tesk_rv_web_set_frag(&m, text, len, i) != 0) return -1;
    size_t n = tesk_rv_web_encode(buf, sizeof buf, h->base.servers[server].key, &m);
    if (n == 0) return -1;
    conn_send(&h->base, &h->base.servers[server].ep, buf, n);
  }
  return 0;
}

void on_message(tesk_host *h, host_web_session &s, const tesk_rv_web_msg &f, const char *text, size_t len) {
  char srv[280], at[64];
  switch (f.type) {
    // The owner hears of a close only if it was given the offer, and the slot is freed either way.
    // The log keeps at most 80 characters of the reason.
    case TESK_PKT_WEB_CLOSE:
      conn_log(&h->base, "web session %08x: closed by the server (%.*s)", unsigned(s.id), int(len > 80 ? 80 : len),
               text);
      if (s.offered) queue(h, TESK_WEB_CLOSE, s, nullptr, nullptr, 0, text, len);
      clear_session(s);
      break;
    case TESK_PKT_WEB_OFFER:
      // Only the first complete offer is queued, with the browser's endpoint. A repeated OFFER
      // resends the stored answer once there is one, and is ignored before that.
      if (!s.offered) {
        s.offered = 1;
        conn_log(&h->base, "web session %08x: offer from browser %s via %s (%u bytes)", unsigned(s.id),
                 conn_addr_str(&f.endpoint, at, sizeof at), conn_server_str(&h->base, s.server, srv, sizeof srv),
                 unsigned(len));
        queue(h, TESK_WEB_OFFER, s, &f.endpoint, nullptr, 0, text, len);
      } else if (s.answered) {
        send_text(h, s.server, TESK_PKT_WEB_ANSWER, s.id, s.answer, s.answer_len);
      }
      break;
    case TESK_PKT_WEB_CANDIDATE: {
      // The text is label '\n' value. For example, "0\nabc" splits into label "0" (1 byte) and
      // text "abc" (3 bytes). Candidates are ignored before the offer, without a newline, or with
      // a label longer than 63 bytes.
      if (!s.offered) break;
      const char *nl = static_cast<const char *>(memchr(text, '\n', len));
      if (!nl || size_t(nl - text) > LABEL_MAX) break;
      size_t label_len = size_t(nl - text);
      queue(h, TESK_WEB_CANDIDATE, s, nullptr, text, label_len, nl + 1, len - label_len - 1);
      break;
    }
    default:
      break;
  }
}

}  // namespace

// ANSWER fragments and id 0 are ignored. Only an OFFER creates the block, and only an OFFER
// carrying this host's key_id opens an unknown session. last_activity moves on every fragment,
// even before the message is complete, and reasm_add returns 1 once a whole message is ready.
void host_web_on_fragment(tesk_host *h, int server, const uint8_t *d, size_t len, uint64_t now) {
  tesk_rv_web_msg f;
  if (tesk_rv_web_decode(d, len, h->base.servers[server].key, &f) != 0) return;
  if (f.type == TESK_PKT_WEB_ANSWER || f.id == 0) return;
  host_web *w = h->web.block;
  if (!w) {
    if (f.type != TESK_PKT_WEB_OFFER || !(w = make_block(h, now))) return;
  }
  host_web_session *s = find(w, server, f.id);
  if (!s) {
    if (f.type != TESK_PKT_WEB_OFFER || tesk_crypto::verify16(f.key_id, w->key_id) != 0) return;
    s = open_session(w, server, f.id, now);
    if (!s) return;
  }
  s->last_activity = now;
  const char *text = nullptr;
  size_t n = 0;
  if (tesk_rv_web_reasm_add(&s->reasm, &f, &text, &n) != 1) return;
  if (!tesk_rv_web_text_ok(text, n)) {
    conn_log(&h->base, "web session %08x: dropped a message that is not text", unsigned(s->id));
    return;
  }
  on_message(h, *s, f, text, n);
}

// Expires sessions and lowers wake to the next expiry. For example, created at 0 s, last active at
// 10 s and unanswered gives due = min(130 s, 30 s) = 30 s.
uint64_t host_web_work(tesk_host *h, uint64_t now, uint64_t wake) {
  host_web *w = h->web.block;
  if (!w) return wake;
  for (auto &s : w->sessions) {
    if (!s.used) continue;
    if ((!s.answered && now - s.created >= UNANSWERED_US) || now - s.last_activity >= INACTIVE_US) {
      clear_session(s);
      continue;
    }
    uint64_t due = s.last_activity + INACTIVE_US;
    if (!s.answered && s.created + UNANSWERED_US < due) due = s.created + UNANSWERED_US;
    if (due < wake) wake = due;
  }
  return wake;
}

// Clears every session and the queue but keeps the block. tesk_host_set_relay calls it because
// server indices change.
void host_web_drop_all(tesk_host *h) {
  host_web *w = h->web.block;
  if (!w) return;
  for (auto &s : w->sessions) clear_session(s);
  memset(w->queue, 0, sizeof w->queue);
  w->head = w->count = 0;
}

// Pops the oldest queued message into out and zeroes its slot. It returns 1 if a message was given
// and 0 if there was none.
int tesk_host_web_signal_get(tesk_host *h, tesk_web_signal *out) {
  if (!h || !out) return 0;
  conn_guard guard(h->base.lock);
  host_web *w = h->web.block;
  if (!w || w->count == 0) return 0;
  tesk_web_signal &q = w->queue[w->head];
  memcpy(out, &q, sizeof *out);
  memset(&q, 0, sizeof q);
  w->head = (w->head + 1) % WEB_QUEUE;
  --w->count;
  return 1;
}

// A length of 0 means strlen within text. The session must exist on this server and have been
// offered.
int tesk_host_web_signal_send(tesk_host *h, int server, const tesk_web_signal *sig) {
  if (!h || !sig) return -1;
  conn_guard guard(h->base.lock);
  host_web *w = h->web.block;
  if (!w) return -1;
  size_t len = sig->length ? sig->length : strnlen(sig->text, sizeof sig->text);
  if (len > TESK_WEB_SIGNAL_MAX) return -1;
  host_web_session *s = find(w, server, sig->session);
  if (!s || !s->offered) return -1;
  switch (sig->kind) {
    // The answer is stored and marked before sending, so it stops the unanswered expiry and
    // repeated OFFERs resend it even if this send fails.
    case TESK_WEB_ANSWER:
      if (!tesk_rv_web_text_ok(sig->text, len)) return -1;
      memcpy(s->answer, sig->text, len);
      s->answer_len = len;
      s->answered = 1;
      return send_text(h, server, TESK_PKT_WEB_ANSWER, s->id, sig->text, len);
    case TESK_WEB_CANDIDATE: {
      // The label must end in a NUL inside sig->label, contain no newline and be text. It is
      // joined as label '\n' text, the same form that on_message splits.
      const char *nul = static_cast<const char *>(memchr(sig->label, 0, sizeof sig->label));
      if (!nul) return -1;
      size_t label_len = size_t(nul - sig->label);
      if (memchr(sig->label, '\n', label_len) || !tesk_rv_web_text_ok(sig->label, label_len) ||
          !tesk_rv_web_text_ok(sig->text, len) || label_len + 1 + len > TESK_WEB_SIGNAL_MAX)
        return -1;
      char joined[TESK_WEB_SIGNAL_MAX];
      memcpy(joined, sig->label, label_len);
      joined[label_len] = '\n';
      memcpy(joined + label_len + 1, sig->text, len);
      return send_text(h, server, TESK_PKT_WEB_CANDIDATE, s->id, joined, label_len + 1 + len);
    }
    case TESK_WEB_CLOSE: {
      // The reason is sent only if it fits one fragment and is text, otherwise the close is sent
      // empty. The session is cleared whatever send_text returns.
      bool keep = len <= TESK_WEB_FRAG_TEXT && tesk_rv_web_text_ok(sig->text, len);
      int rc = send_text(h, server, TESK_PKT_WEB_CLOSE, s->id, sig->text, keep ? len : 0);
      clear_session(*s);
      return rc;
    }
    default:
      return -1;
  }
}
