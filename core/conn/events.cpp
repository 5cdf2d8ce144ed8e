// The event ring of a connection object: 64 deep, the oldest dropped when full.
#include <cstring>

#include "core/conn/base.h"

// When the ring is full, the oldest event is dropped by moving the head. The new slot is at
// head+count, zeroed, with server_index defaulting to -1.
tesk_event *conn_ev_push(conn_base *b, int type) {
  if (b->ev_count == TESK_EVENT_QUEUE) {
    b->ev_head = (b->ev_head + 1) % TESK_EVENT_QUEUE;
    --b->ev_count;
  }
  tesk_event *ev = &b->events[(b->ev_head + b->ev_count) % TESK_EVENT_QUEUE];
  ++b->ev_count;
  memset(ev, 0, sizeof *ev);
  ev->type = type;
  ev->server_index = -1;
  return ev;
}

// Copies the oldest event into out if out is non-null, then clears the slot. Returns 1, or 0 when
// empty.
int conn_ev_pop(conn_base *b, tesk_event *out) {
  if (b->ev_count == 0) return 0;
  tesk_event *ev = &b->events[b->ev_head];
  if (out) *out = *ev;
  memset(ev, 0, sizeof *ev);
  b->ev_head = (b->ev_head + 1) % TESK_EVENT_QUEUE;
  --b->ev_count;
  return 1;
}

// The name is cut to fit with its terminator. A null name or endpoint leaves the zeros from
// conn_ev_push.
void conn_ev_peer(tesk_event *ev, const uint8_t key[32], const char *name, const tesk_rv_endpoint *ep) {
  memcpy(ev->key, key, sizeof ev->key);
  tesk_key_id(ev->key_id, key);
  if (name) {
    size_t n = strnlen(name, sizeof ev->name - 1);
    memcpy(ev->name, name, n);
    ev->name[n] = '\0';
  }
  if (ep) ev->endpoint = *ep;
}

void conn_bucket_init(conn_bucket *bucket, uint32_t burst, uint64_t now) {
  bucket->last = now;
  bucket->tokens = uint64_t(burst) * 1000000u;
}

// Tokens are counted in millionths: each µs adds rate millionths, up to burst tokens, and each
// take costs one whole token. Example: rate 10 and burst 5 give a cap of 5000000, and 200000 µs
// adds 2000000, which is two takes. A clock that goes back gives no refill.
bool conn_bucket_take(conn_bucket *bucket, uint32_t rate, uint32_t burst, uint64_t now) {
  const uint64_t cap = uint64_t(burst) * 1000000u;
  if (now > bucket->last) {
    uint64_t elapsed = now - bucket->last;
    // Past a full refill the exact amount no longer matters (and cannot overflow).
    uint64_t add = elapsed >= cap ? cap : elapsed * rate;
    bucket->tokens = bucket->tokens + add > cap ? cap : bucket->tokens + add;
  }
  bucket->last = now;
  if (bucket->tokens < 1000000u) return false;
  bucket->tokens -= 1000000u;
  return true;
}
