// The host object's life, its dispatch of incoming datagrams and its calls.
#include <cstring>
#include <new>

#include "core/conn/host/internal.h"
#include "core/protocol/packet_header.h"
#include "core/secure/crypto.h"
#include "tesk/lists.h"
#include "core/protocol/wire.h"

namespace {

// Creates and destroys the host, and routes each incoming datagram by version byte and packet type
// to the handlers for hellos, pairing, punching, relay servers or sealed data. Every public call
// holds the host lock for its whole duration. The rate table behind host_bucket and the
// per-address hello buckets live here too. tesk_host_tick runs the pairing, access, link and relay
// work in turn, each lowering a shared wake time, and returns how long to wait, clamped between
// WAKE_MIN_US and WAKE_MAX_US.
constexpr uint64_t WAKE_MAX_US = 250 * CONN_MS;
constexpr uint64_t WAKE_MIN_US = CONN_MS;

struct bucket_rate {
  uint32_t rate;
  uint32_t burst;
};
// Indexed by the BUCKET_ enum, so the rows must stay in the enum's order; each row is a per-second
// rate and a burst size.
constexpr bucket_rate kBuckets[BUCKET_COUNT] = {
    {20, 40},  // handshakes
    {5, 10},   // rejects sent
    {1, 3},    // reject log lines
    {5, 10},   // HELLO_ACKs to plain hellos
    {5, 10},   // pairing queries
    {5, 10},   // pairing messages
    {5, 10},   // approval requests
};

// Example: seconds 0 or negative with default 600 gives 600 * CONN_S; seconds 45 gives 45 *
// CONN_S.
uint64_t s_or(int32_t seconds, uint64_t default_s) { return uint64_t(seconds > 0 ? seconds : default_s) * CONN_S; }

// The destructor runs first, releasing members such as the web holder, and the memory is wiped
// before release so no keys remain in freed memory.
void host_free(tesk_host *h) {
  h->~tesk_host();
  tesk_crypto::wipe(h, sizeof *h);
  ::operator delete(h);
}

// An old viewer's plain HELLO gets a plain HELLO_ACK saying it is incompatible.
void answer_plain_hello(tesk_host *h, const tesk_rv_endpoint *from, uint64_t now) {
  if (!host_bucket(h, BUCKET_HELLO_ACK, now)) return;
  uint8_t ack[TESK_HELLO_ACK_SIZE];
  memset(ack, 0, sizeof ack);
  tesk_wire::put_header(ack, TESK_VERSION_PLAIN, TESK_PKT_HELLO_ACK, 0, 0);
  // Byte 8 carries the incompatible status; the rest of the body stays zero.
  ack[8] = TESK_HELLO_INCOMPATIBLE;
  conn_send(&h->base, from, ack, sizeof ack);
}

// Returns 2 for datagrams left to the caller (discovery, and unhandled types in pass-through mode)
// and 0 for those consumed or dropped here.
int receive_plain(tesk_host *h, const uint8_t *d, size_t len, const tesk_rv_endpoint *from, uint64_t now) {
  const uint8_t type = d[2];
  if (type == TESK_PKT_DISCOVER) return 2;
  // Types in these ranges go to the server handler only when the sender is a configured relay
  // server; from any other sender they continue through the switch and the checks below.
  if ((type >= 96 && type <= 101) || (type >= 104 && type <= 111)) {
    int server = conn_server_index(&h->base, from);
    if (server >= 0) {
      host_on_server_msg(h, server, d, len, from, now);
      return 0;
    }
  }
  switch (type) {
    case TESK_PKT_RV_PUNCH:
    case TESK_PKT_RV_PUNCH_REPLY:
      host_on_punch(h, d, len, from, now);
      return 0;
    case TESK_PKT_PAIR_INIT:
    case TESK_PKT_PAIR_CONFIRM:
    case TESK_PKT_PAIR_QUERY:
      host_on_pairing(h, d, len, from, now);
      return 0;
    case TESK_PKT_HS_INIT_PASS:
    case TESK_PKT_HS_INIT:
      host_on_hello(h, d, len, from, now);
      return 0;
    default:
      break;
  }
  // Types from 80 to 95 not matched above are always dropped; the rest are passed through when
  // enabled, and otherwise only a plain HELLO is answered.
  if (type <= 79 || type >= 96) {
    if (h->pass_through) return 2;
    if (type == TESK_PKT_HELLO) answer_plain_hello(h, from, now);
  }
  return 0;
}

int find_link(const tesk_host *h, uint32_t id) {
  // Id 0 never matches, matching new_session_id, which never issues it.
  if (id == 0) return -1;
  for (int i = 0; i < TESK_HOST_MAX_LINKS; ++i)
    if (h->links[i].used && h->links[i].id == id) return i;
  return -1;
}

}  // namespace

bool host_bucket(tesk_host *h, int which, uint64_t now) {
  return conn_bucket_take(&h->buckets[which], kBuckets[which].rate, kBuckets[which].burst, now);
}

bool host_hello_source_ok(tesk_host *h, const tesk_rv_endpoint *from, uint64_t now) {
  host_source_bucket *slot = nullptr;
  for (auto &b : h->hello_sources) {
    // Sources match on family and the full 16-byte address; the port is ignored, so every port of
    // one address shares a bucket.
    if (b.used && b.family == from->family && memcmp(b.addr, from->addr, sizeof b.addr) == 0) {
      slot = &b;
      break;
    }
  }
  if (!slot) {
    for (auto &b : h->hello_sources)
      if (!slot || !b.used || (slot->used && b.last_use < slot->last_use)) {
        slot = &b;
        if (!b.used) break;
      }
    slot->used = 1;
    slot->family = from->family;
    memcpy(slot->addr, from->addr, sizeof slot->addr);
    conn_bucket_init(&slot->bucket, HOST_HELLO_SOURCE_BURST, now);
  }
  slot->last_use = now;
  return conn_bucket_take(&slot->bucket, HOST_HELLO_SOURCE_RATE, HOST_HELLO_SOURCE_BURST, now);
}

int host_client_find(const tesk_host *h, const uint8_t key[32]) {
  for (int i = 0; i < TESK_HOST_MAX_CLIENTS; ++i)
    if (h->clients[i].used && tesk_crypto::verify32(h->clients[i].key, key) == 0) return i;
  return -1;
}

tesk_host *tesk_host_create(const tesk_host_config *cfg, const tesk_client_list *authorized,
                            const char *password_record) {
  // A send callback is required; without it there is no host.
  if (!cfg || !cfg->send) return nullptr;
  void *mem = ::operator new(sizeof(tesk_host), std::nothrow);
  if (!mem) return nullptr;
  memset(mem, 0, sizeof(tesk_host));
  // Placement new runs on zeroed memory, so members without initializers start at zero.
  auto *h = new (mem) tesk_host();
  conn_base_init(&h->base, &cfg->identity, cfg->name, &cfg->relays, cfg->lan, cfg->lan_count, cfg->send, cfg->log,
                 cfg->user);
  uint64_t now = tesk_now_us();
  // Every bucket starts full, so the burst is available right after creation.
  for (int i = 0; i < BUCKET_COUNT; ++i) conn_bucket_init(&h->buckets[i], kBuckets[i].burst, now);
  for (auto &s : h->sessions) {
    s.link = -1;
    s.client = -1;
  }
  // Clamped to 0..2; for example 5 gives 2 and -1 gives 0. A host with at least one company key is
  // an Enterprise host.
  h->company_count = cfg->company_key_count > 2 ? 2 : (cfg->company_key_count > 0 ? cfg->company_key_count : 0);
  h->enterprise = h->company_count > 0;
  memcpy(h->company_keys, cfg->company_keys, sizeof h->company_keys);
  h->pin_attempts = cfg->pin_attempts > 0 ? cfg->pin_attempts : 10;
  h->password_attempts = cfg->password_attempts > 0 ? cfg->password_attempts : 10;
  h->password_lockout_us = s_or(cfg->password_lockout_s, 600);
  h->access_timeout_us = s_or(cfg->access_request_timeout_s, 30);
  // Clamped to 1..8, matching the eight-entry failure ring of host_access; 0 or less gives 3.
  h->access_failures = cfg->access_failures > 0 ? (cfg->access_failures > 8 ? 8 : cfg->access_failures) : 3;
  h->access_window_us = s_or(cfg->access_failure_window_s, 600);
  h->access_lockout_us = s_or(cfg->access_lockout_s, 600);
  // 0 means 60000 ms; one extra second is always added, so the default wait is 61 s.
  h->approval_wait_us = uint64_t(cfg->approval_wait_ms ? cfg->approval_wait_ms : 60000) * CONN_MS + CONN_S;
  // An Enterprise host ignores pass-through, approvals, the authorized list and the password
  // record.
  if (h->enterprise) {
    conn_log(&h->base, "Enterprise host: access passes only, every session needs approval");
  } else {
    h->pass_through = cfg->plain_pass_through ? 1 : 0;
    h->approval_on = cfg->approval_on ? 1 : 0;
    if (authorized) {
      // Negative counts give an empty list; entries beyond TESK_HOST_MAX_CLIENTS are dropped.
      int n = authorized->count < 0 ? 0 : (authorized->count > TESK_HOST_MAX_CLIENTS ? TESK_HOST_MAX_CLIENTS
                                                                                      : authorized->count);
      for (int i = 0; i < n; ++i) {
        host_client &cl = h->clients[i];
        cl.used = 1;
        memcpy(cl.key, authorized->entries[i].key, 32);
        conn_clean_name(cl.name, authorized->entries[i].name);
        cl.paired = authorized->entries[i].paired;
        cl.custom = authorized->entries[i].custom ? 1 : 0;
      }
    }
  }
  host_pairing_init(h, h->enterprise ? nullptr : password_record, now);
  return h;
}

void tesk_host_destroy(tesk_host *h) {
  if (h) host_free(h);
}

int tesk_host_receive(tesk_host *h, const uint8_t *d, size_t len, const tesk_rv_endpoint *from, uint8_t *out,
                      size_t cap, size_t *out_len, tesk_recv_info *info) {
  if (out_len) *out_len = 0;
  if (info) memset(info, 0, sizeof *info);
  // Checked before the lock is taken; such datagrams return 0 and leave out_len and info zeroed.
  if (!h || !d || len < TESK_HEADER_SIZE || d[0] != TESK_MAGIC || conn_ep_empty(from)) return 0;
  conn_guard guard(h->base.lock);
  uint64_t now = tesk_now_us();
  // Sealed datagrams shorter than 32 bytes are dropped.
  if (d[1] == TESK_VERSION_SEALED)
    return len >= 32 ? host_on_sealed(h, d, len, from, out, cap, out_len, info, now) : 0;
  if (d[1] == TESK_VERSION_PLAIN) return receive_plain(h, d, len, from, now);
  return 0;
}

size_t tesk_host_seal(tesk_host *h, uint32_t session, const uint8_t *plain, size_t len, uint8_t *out, size_t cap,
                      tesk_rv_endpoint *to) {
  if (!h || !plain || !out) return 0;
  conn_guard guard(h->base.lock);
  int li = find_link(h, session);
  if (li < 0) return 0;
  host_link &l = h->links[li];
  // Seals with the keys of the link's current session; the destination is set to the link's path
  // only when sealing produced bytes.
  size_t n = tesk_seal(&h->sessions[l.cur].keys, plain, len, out, cap);
  if (n && to) *to = l.path;
  return n;
}

uint64_t tesk_host_tick(tesk_host *h) {
  if (!h) return WAKE_MAX_US;
  conn_guard guard(h->base.lock);
  uint64_t now = tesk_now_us();
  uint64_t wake = now + WAKE_MAX_US;
  wake = host_pairing_work(h, now, wake);
  wake = host_access_work(h, now, wake);
  wake = host_links_work(h, now, wake);
  wake = host_relay_work(h, now, wake);
  // Example: a wake time already past gives 1 ms; now + 500 ms is capped at 250 ms; now + 40 ms
  // gives 40 ms.
  uint64_t wait = wake > now ? wake - now : WAKE_MIN_US;
  if (wait < WAKE_MIN_US) wait = WAKE_MIN_US;
  return wait < WAKE_MAX_US ? wait : WAKE_MAX_US;
}

int tesk_host_poll_event(tesk_host *h, tesk_event *out) {
  if (!h) return 0;
  conn_guard guard(h->base.lock);
  return conn_ev_pop(&h->base, out);
}

void tesk_host_set_name(tesk_host *h, const char *name) {
  if (!h) return;
  conn_guard guard(h->base.lock);
  conn_clean_name(h->base.name, name);
  conn_log(&h->base, "device name: \"%s\"", h->base.name);
}

int tesk_host_session_info_get(tesk_host *h, uint32_t session, tesk_session_info *out) {
  if (!out) return -1;
  // Zeroed first, so every failure leaves an empty record.
  memset(out, 0, sizeof *out);
  if (!h) return -1;
  conn_guard guard(h->base.lock);
  int li = find_link(h, session);
  if (li < 0) return -1;
  const host_link &l = h->links[li];
  const host_client &cl = h->clients[l.client];
  out->session_id = l.id;
  out->path_kind = l.path_kind;
  out->endpoint = l.path;
  memcpy(out->device_key, cl.key, 32);
  memcpy(out->name, cl.name, sizeof out->name);
  out->last_packet_us = l.last_packet;
  return 0;
}

void tesk_host_session_close(tesk_host *h, uint32_t session) {
  if (!h) return;
  conn_guard guard(h->base.lock);
  int li = find_link(h, session);
  // An unknown session id is ignored.
  if (li >= 0) host_link_close(h, li);
}
