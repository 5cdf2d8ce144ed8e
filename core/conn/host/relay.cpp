// The host's relay allocations: PEER notices from a server, punches towards
// the viewer, BIND/BOUND, and the dispatch of server messages.
#include <cstring>

#include "core/conn/host/internal.h"
#include "core/secure/crypto.h"

namespace {

// Each PEER starts 2.5 s of punching, one round every 50 ms, which is about 50 rounds.
constexpr uint64_t PUNCH_WINDOW_US = 2500 * CONN_MS;
constexpr uint64_t PUNCH_GAP_US = 50 * CONN_MS;
// A bound allocation re-sends BIND every 15 s, and an unbound one retries every second until a
// BOUND arrives.
constexpr uint64_t BIND_REFRESH_US = 15 * CONN_S;
constexpr uint64_t BIND_RETRY_US = CONN_S;
constexpr uint64_t IDLE_BIND_US = 30 * CONN_S;  // binding without a link or request
constexpr uint64_t IDLE_KEEP_US = 60 * CONN_S;  // kept without a link or request
// PEER notices follow viewers' lookups, which anyone can send: they are
// rate-limited so lookups cannot churn the allocations of connected viewers,
// and the host punches at most this many endpoints at a time.
constexpr uint32_t PEER_RATE = 4;
// Token bucket parameters passed to conn_bucket_init and conn_bucket_take. Once the burst is
// spent, excess PEERs are dropped without any reply.
constexpr uint32_t PEER_BURST = 8;
// This total is shared by all allocations whose punch window is open at the same moment.
constexpr int PUNCH_TARGETS_MAX = 16;

uint64_t lower(uint64_t wake, uint64_t t) { return t < wake ? t : wake; }

// The host counts as busy if an access is active, any link is used, or a session waits for an
// access decision. A binding allocation that is busy outlives both idle limits.
bool has_link_or_request(const tesk_host *h) {
  if (h->access.active) return true;
  for (const auto &l : h->links)
    if (l.used) return true;
  for (const auto &s : h->sessions)
    if (s.state != HOST_SESSION_FREE && s.access == ACCESS_PENDING) return true;
  return false;
}

// An allocation is in use when it is bound and some link's path is the endpoint of its server.
bool in_use(const tesk_host *h, const host_allocation &a) { return a.bound && host_link_on_relay(h, a.server); }

// Sums the viewer endpoints of the other allocations still in their punch window. For example, two
// others punching 5 and 6 endpoints leave a cap of 16 - 11 = 5.
int punch_targets_elsewhere(const tesk_host *h, const host_allocation *self, uint64_t now) {
  int n = 0;
  for (const auto &a : h->allocs)
    if (a.used && &a != self && now < a.punch_deadline) n += a.viewer_count;
  return n;
}

// Skips an empty endpoint or a duplicate, and stops at 5 entries or at cap; a cap of 0 or less
// adds nothing.
void add_viewer(host_allocation &a, const tesk_rv_endpoint *ep, int cap) {
  if (conn_ep_empty(ep) || a.viewer_count >= 5 || a.viewer_count >= cap) return;
  for (int i = 0; i < a.viewer_count; ++i)
    if (tesk_rv_endpoint_equal(&a.viewer[i], ep)) return;
  a.viewer[a.viewer_count++] = *ep;
}

// Schedules the next BIND without waiting for a reply, and on_bound later moves a bound one to
// BIND_REFRESH_US.
void send_bind(tesk_host *h, host_allocation &a, uint64_t now) {
  tesk_rv_msg m = {};
  m.type = TESK_PKT_RV_BIND;
  m.alloc_id = a.id;
  memcpy(m.token_a, a.token, 16);
  m.role = 0;
  conn_send_server(&h->base, a.server, &m);
  a.next_bind = now + (a.bound ? BIND_REFRESH_US : BIND_RETRY_US);
}

// Only the newest allocation of a server binds, and any bound one a link
// relays through: stopping that would cut its viewer off.
bool binds(const tesk_host *h, const host_allocation &a) { return a.binding || in_use(h, a); }

// Runs one step for one allocation and returns wake lowered to its next due time. Each punch round
// takes a new request_id from punch_seq and sends the same punch_token, unkeyed, to every viewer
// endpoint. A BIND goes out only if the allocation binds and the host is busy or the allocation is
// younger than IDLE_BIND_US.
uint64_t alloc_work(tesk_host *h, host_allocation &a, bool busy, uint64_t now, uint64_t wake) {
  if (now < a.punch_deadline) {
    if (now >= a.next_punch) {
      tesk_rv_msg m = {};
      m.type = TESK_PKT_RV_PUNCH;
      m.request_id = ++h->punch_seq;
      m.role = 0;
      memcpy(m.punch_token, a.punch_token, 16);
      for (int i = 0; i < a.viewer_count; ++i) conn_send_rv(&h->base, &a.viewer[i], &m, nullptr);
      a.next_punch = now + PUNCH_GAP_US;
    }
    wake = lower(wake, a.next_punch);
  }
  if (binds(h, a) && (busy || now - a.created < IDLE_BIND_US)) {
    if (now >= a.next_bind) send_bind(h, a, now);
    wake = lower(wake, a.next_bind);
  }
  return wake;
}

// Chooses a slot: the existing (server, id), else a free slot, else the oldest one. The first pass
// spares allocations in use, and the second allows any, so a non-empty array always yields a slot.
host_allocation *slot_for(tesk_host *h, int server, uint32_t id) {
  for (auto &a : h->allocs)
    if (a.used && a.server == server && a.id == id) return &a;
  for (auto &a : h->allocs)
    if (!a.used) return &a;
  // The oldest one, sparing allocations a link relays through.
  host_allocation *pick = nullptr;
  for (int pass = 0; pass < 2 && !pick; ++pass)
    for (auto &a : h->allocs)
      if ((pass == 1 || !in_use(h, a)) && (!pick || a.created < pick->created)) pick = &a;
  return pick;
}

// Handles a PEER from a server. The bucket starts full at the first PEER. A slot that is new or
// taken over is wiped and reset, while a repeated PEER for the same id keeps its bound flag and
// created time.
void on_peer(tesk_host *h, int server, const tesk_rv_msg &m, uint64_t now) {
  if (!h->peer_bucket_ready) {
    conn_bucket_init(&h->peer_bucket, PEER_BURST, now);
    h->peer_bucket_ready = 1;
  }
  if (!conn_bucket_take(&h->peer_bucket, PEER_RATE, PEER_BURST, now)) return;
  host_allocation *a = slot_for(h, server, m.alloc_id);
  if (!a->used || a->server != server || a->id != m.alloc_id) {
    tesk_crypto::wipe(a, sizeof *a);
    a->used = 1;
    a->server = server;
    a->id = m.alloc_id;
    a->created = now;
    a->next_bind = now;
    char who[64], srv[280];
    conn_log(&h->base, "client %s via %s: punching %d candidates, relay allocation %08x",
             conn_addr_str(&m.endpoint_b, who, sizeof who), conn_server_str(&h->base, server, srv, sizeof srv),
             int(m.endpoint_count) + (conn_ep_empty(&m.endpoint_b) ? 0 : 1), unsigned(m.alloc_id));
  }
  // Only the allocation from the latest PEER binds on this server. Older ones still bind through
  // binds() while a link relays through them.
  for (auto &o : h->allocs)
    if (o.used && o.server == server && &o != a) o.binding = 0;
  a->binding = 1;
  memcpy(a->token, m.token_a, 16);
  memcpy(a->punch_token, m.punch_token, 16);
  // The viewer list is rebuilt from this PEER only, with its cap shrunk by the endpoints other
  // allocations are punching.
  a->viewer_count = 0;
  int cap = PUNCH_TARGETS_MAX - punch_targets_elsewhere(h, a, now);
  add_viewer(*a, &m.endpoint_b, cap);
  // The viewer names its LAN endpoints itself; only LAN-class ones are
  // punched, so a lookup cannot aim the host's punches at other machines.
  for (int i = 0; i < m.endpoint_count && i < TESK_RV_MAX_ENDPOINTS; ++i)
    if (tesk_addr_path_class(&m.endpoints[i]) == TESK_PATH_LAN) add_viewer(*a, &m.endpoints[i], cap);
  // Restarts the window with a round due now, and alloc_work sends it at once together with any
  // due BIND. The returned wake is dropped because the next host_relay_work computes it again.
  a->punch_deadline = now + PUNCH_WINDOW_US;
  a->next_punch = now;
  alloc_work(h, *a, has_link_or_request(h), now, UINT64_MAX);
}

// A BOUND with a nonzero status wipes the allocation. A success marks it bound, logs only the
// first time, and sets the next refresh.
void on_bound(tesk_host *h, int server, const tesk_rv_msg &m, uint64_t now) {
  for (auto &a : h->allocs) {
    if (!a.used || a.server != server || a.id != m.alloc_id) continue;
    if (m.status != 0) {
      tesk_crypto::wipe(&a, sizeof a);
      return;
    }
    if (!a.bound) conn_log(&h->base, "relay allocation %08x bound", unsigned(a.id));
    a.bound = 1;
    a.next_bind = now + BIND_REFRESH_US;
    return;
  }
}

}  // namespace

// An out-of-range index or a server with no address gives false.
bool host_link_on_relay(const tesk_host *h, int server) {
  if (server < 0 || server >= h->base.server_count) return false;
  const tesk_rv_endpoint &ep = h->base.servers[server].ep;
  if (conn_ep_empty(&ep)) return false;
  for (const auto &l : h->links)
    if (l.used && l.has_path && tesk_rv_endpoint_equal(&l.path, &ep)) return true;
  return false;
}

// Runs registration first, then allocations, then web sessions. An allocation that is not kept is
// wiped IDLE_KEEP_US after it was created, and wake is lowered to that time so the wipe happens on
// schedule.
uint64_t host_relay_work(tesk_host *h, uint64_t now, uint64_t wake) {
  wake = host_register_work(h, now, wake);
  bool busy = has_link_or_request(h);
  for (auto &a : h->allocs) {
    if (!a.used) continue;
    bool kept = binds(h, a) && busy;
    if (!kept && now - a.created >= IDLE_KEEP_US) {
      tesk_crypto::wipe(&a, sizeof a);
      continue;
    }
    wake = alloc_work(h, a, busy, now, wake);
    if (!kept) wake = lower(wake, a.created + IDLE_KEEP_US);
  }
  return host_web_work(h, now, wake);
}

// Byte 2 carries the type. Web types in the range go undecoded to the web layer, which decodes
// them itself, and other messages are decoded with the server's key; messages that fail to decode
// are ignored. It always returns 0.
int host_on_server_msg(tesk_host *h, int server, const uint8_t *d, size_t len, const tesk_rv_endpoint *,
                       uint64_t now) {
  uint8_t type = d[2];
  if (type >= TESK_PKT_WEB_OFFER && type <= TESK_PKT_WEB_CLOSE) {
    host_web_on_fragment(h, server, d, len, now);
    return 0;
  }
  tesk_rv_msg m;
  if (tesk_rv_decode(d, len, h->base.servers[server].key, &m) != 0) return 0;
  switch (type) {
    case TESK_PKT_RV_CHAL:
    case TESK_PKT_RV_REGD:
    case TESK_PKT_RV_ERR:
      host_on_registration_msg(h, server, m, now);
      break;
    case TESK_PKT_RV_PEER:
      on_peer(h, server, m, now);
      break;
    case TESK_PKT_RV_BOUND:
      on_bound(h, server, m, now);
      break;
    default:
      break;
  }
  return 0;
}

// Punches may come from any address and are decoded without a key. They are matched to an
// allocation by punch_token, and only a PUNCH gets a reply: the same message, retyped PUNCH_REPLY,
// sent back to from.
int host_on_punch(tesk_host *h, const uint8_t *d, size_t len, const tesk_rv_endpoint *from, uint64_t) {
  tesk_rv_msg m;
  if (tesk_rv_decode(d, len, nullptr, &m) != 0) return 0;
  for (const auto &a : h->allocs) {
    if (!a.used || tesk_crypto::verify16(a.punch_token, m.punch_token) != 0) continue;
    if (m.type == TESK_PKT_RV_PUNCH) {
      m.type = TESK_PKT_RV_PUNCH_REPLY;
      m.role = 0;
      conn_send_rv(&h->base, from, &m, nullptr);
    }
    return 0;
  }
  return 0;
}

// Reports whether ep is a viewer endpoint of any used allocation.
bool host_is_allocation_peer(const tesk_host *h, const tesk_rv_endpoint *ep) {
  for (const auto &a : h->allocs) {
    if (!a.used) continue;
    for (int i = 0; i < a.viewer_count; ++i)
      if (tesk_rv_endpoint_equal(&a.viewer[i], ep)) return true;
  }
  return false;
}
