// Client paths: slots, first use, probes, round trips and the choice of the
// current path.
#include <cstring>

#include "core/conn/client/internal.h"
#include "core/protocol/wire.h"

namespace {

// Probe gaps: fast for unconfirmed paths or during settling, 500 ms for the current path and alive
// paths, 1 s for confirmed paths that have gone quiet.
constexpr uint64_t PROBE_FAST_US = 200 * CONN_MS;
constexpr uint64_t PROBE_ALIVE_US = 500 * CONN_MS;
constexpr uint64_t PROBE_SLOW_US = CONN_S;
// RTT samples are clamped to 10 s before they are used.
constexpr uint64_t RTT_SAMPLE_MAX_US = 10 * CONN_S;

void send_probe(tesk_client *c, client_session *s, int slot, uint64_t now) {
  uint8_t plain[20];
  uint8_t sealed[20 + 24];
  // Flag 1 marks a probe on the current path. The sequence number rises with each probe, and now
  // is carried so the echo yields an RTT.
  conn_make_probe(plain, TESK_PKT_PROBE, slot == c->current ? 1 : 0, ++c->probe_seq, now);
  size_t n = tesk_seal(&s->cur, plain, sizeof plain, sealed, sizeof sealed);
  conn_send(&c->base, &c->paths[slot].ep, sealed, n);
}

// Forgets what hellos recorded about a slot that now names another endpoint.
void forget_slot_sends(tesk_client *c, int slot) {
  // Every hello and every answered record drops its first-send time and resent bit for this slot,
  // so a reused slot is not credited with sends to its old endpoint.
  for (auto &s : c->sessions) {
    for (auto &h : s.hellos) {
      h.sends.first[slot] = 0;
      h.sends.resent &= ~(1u << slot);
    }
    s.answered.first[slot] = 0;
    s.answered.resent &= ~(1u << slot);
  }
}

// The slot to give up when all are used: the least recently heard one that is
// neither current nor alive; -1 when every slot is one of those.
int evictable_slot(const tesk_client *c, uint64_t now) {
  int pick = -1;
  for (int i = 0; i < TESK_CLIENT_MAX_PATHS; ++i) {
    if (i == c->current || client_path_alive(c, i, now)) continue;
    if (pick < 0 || c->paths[i].last_heard < c->paths[pick].last_heard) pick = i;
  }
  return pick;
}

// A lower kind always wins. Between LAN paths, the one in host list 1 wins when both lists are
// known and differ. Otherwise the RTT must be under 80% of the other and more than 500 µs lower.
// For example, 10000 against 13000 wins (50000 < 52000, a gap of 3000), while 10000 against 12000
// does not.
bool better(const tesk_client *c, int a, int b) {
  const client_path &pa = c->paths[a];
  const client_path &pb = c->paths[b];
  if (pa.kind != pb.kind) return pa.kind < pb.kind;
  if (pa.kind == TESK_PATH_LAN) {
    int la = client_host_lists(c, &pa.ep);
    int lb = client_host_lists(c, &pb.ep);
    if (la >= 0 && lb >= 0 && la != lb) return la == 1;
  }
  // An unmeasured RTT never makes a path better.
  if (pa.rtt == 0 || pb.rtt == 0) return false;
  return 5ull * pa.rtt < 4ull * pb.rtt && pb.rtt > pa.rtt && pb.rtt - pa.rtt > 500;
}

int best_alive(const tesk_client *c, uint64_t now, int except) {
  int best = -1;
  for (int i = 0; i < TESK_CLIENT_MAX_PATHS; ++i) {
    if (i == except || !client_path_alive(c, i, now)) continue;
    if (best < 0 || better(c, i, best)) best = i;
  }
  return best;
}

// The fallback when the current path went silent and nothing else is alive:
// the highest kind, so a relay path comes before direct ones.
int highest_kind_other(const tesk_client *c, int except) {
  int pick = -1;
  for (int i = 0; i < TESK_CLIENT_MAX_PATHS; ++i) {
    if (i == except || !client_path_usable(c, i)) continue;
    if (pick < 0 || c->paths[i].kind > c->paths[pick].kind) pick = i;
  }
  return pick;
}

}  // namespace

bool client_path_usable(const tesk_client *c, int slot) {
  // relay_mode filters by kind: relay paths only, direct paths only, or any path.
  if (slot < 0 || slot >= TESK_CLIENT_MAX_PATHS || !c->paths[slot].used) return false;
  int kind = c->paths[slot].kind;
  switch (c->relay_mode) {
    case TESK_RELAY_ONLY:
      return kind == TESK_PATH_RELAY;
    case TESK_RELAY_NEVER:
    case TESK_RELAY_NO_SERVERS:
      return kind != TESK_PATH_RELAY;
    default:
      return true;
  }
}

bool client_path_alive(const tesk_client *c, int slot, uint64_t now) {
  if (!client_path_usable(c, slot)) return false;
  const client_path &p = c->paths[slot];
  // The first time test keeps the unsigned subtraction from wrapping when last_answer is ahead of
  // now.
  return p.confirmed && now >= p.last_answer && now - p.last_answer < ALIVE_US;
}

int client_path_find(const tesk_client *c, const tesk_rv_endpoint *ep) {
  // An empty endpoint never matches a slot.
  if (conn_ep_empty(ep)) return -1;
  for (int i = 0; i < TESK_CLIENT_MAX_PATHS; ++i)
    if (c->paths[i].used && tesk_rv_endpoint_equal(&c->paths[i].ep, ep)) return i;
  return -1;
}

int client_path_add(tesk_client *c, const tesk_rv_endpoint *ep, int kind, int server, uint64_t now, bool *added) {
  if (added) *added = false;
  int slot = client_path_find(c, ep);
  if (slot >= 0) {
    // A known endpoint keeps the lowest kind it was seen as, for example P2P over relay.
    if (kind < c->paths[slot].kind) c->paths[slot].kind = kind;
    return slot;
  }
  char text[64];
  for (int i = 0; i < TESK_CLIENT_MAX_PATHS && slot < 0; ++i)
    if (!c->paths[i].used) slot = i;
  if (slot < 0) {
    // When every slot is used, the least recently heard slot that is neither current nor alive is
    // replaced; if there is none, nothing is added.
    slot = evictable_slot(c, now);
    if (slot < 0) return -1;
    conn_log(&c->base, "path %s %s dropped", tesk_path_name(c->paths[slot].kind),
             conn_addr_str(&c->paths[slot].ep, text, sizeof text));
    forget_slot_sends(c, slot);
  }
  client_path &p = c->paths[slot];
  // Clearing the slot resets confirmation, RTT and timers.
  memset(&p, 0, sizeof p);
  p.used = 1;
  p.kind = kind;
  p.server = server;
  p.ep = *ep;
  conn_log(&c->base, "path %s %s", tesk_path_name(kind), conn_addr_str(ep, text, sizeof text));
  if (added) *added = true;
  return slot;
}

// A new path gets a hello from each handshaking session, a fast probe if a session is up, and a
// pair query if one is wanted.
void client_path_kick(tesk_client *c, int slot, uint64_t now) {
  if (!client_path_usable(c, slot)) return;
  for (auto &s : c->sessions)
    if (s.state == SESSION_HANDSHAKING && s.hellos[0].live && s.hello_len) client_hs_send_on(c, &s, slot);
  int up = client_first_up(c);
  if (up >= 0) {
    send_probe(c, &c->sessions[up], slot, now);
    c->paths[slot].next_probe = now + PROBE_FAST_US;
  }
  if (client_pair_query_wanted(c)) client_send_pair_query(c, slot);
}

void client_path_answered(tesk_client *c, int slot, uint64_t sample, int ambiguous, uint64_t now) {
  if (slot < 0 || slot >= TESK_CLIENT_MAX_PATHS || !c->paths[slot].used) return;
  client_path &p = c->paths[slot];
  // alive_since restarts when the path is first confirmed or answers after more than ALIVE_US of
  // silence; the hold_us check in client_path_work measures from it.
  if (!p.confirmed || now - p.last_answer > ALIVE_US) p.alive_since = now;
  p.confirmed = 1;
  p.last_heard = p.last_answer = now;
  // UINT64_MAX means the answer carried no usable sample, so only liveness is updated.
  if (sample == UINT64_MAX) return;
  uint32_t v = uint32_t(sample > RTT_SAMPLE_MAX_US ? RTT_SAMPLE_MAX_US : sample);
  if (ambiguous) {
    // Ambiguous samples only seed a provisional RTT, and a lower one replaces it.
    if (p.rtt == 0 || (p.rtt_provisional && v < p.rtt)) {
      p.rtt = v;
      p.rtt_provisional = 1;
    }
    return;
  }
  if (p.rtt == 0 || p.rtt_provisional) p.rtt = v;
  else p.rtt = uint32_t((7ull * p.rtt + v) / 8);
  p.rtt_provisional = 0;
}

void client_probe_echo(tesk_client *c, int slot, const uint8_t *plain, size_t len, uint64_t now) {
  if (slot < 0 || len < 20) return;
  uint64_t sent = tesk_wire::get_u64(plain + 12);
  // A timestamp ahead of now yields no sample.
  client_path_answered(c, slot, sent <= now ? now - sent : UINT64_MAX, 0, now);
}

void client_switch_path(tesk_client *c, int slot, uint64_t now, const char *reason) {
  int prev = c->current;
  c->current = slot;
  c->last_switch = now;
  client_path &p = c->paths[slot];
  p.last_heard = now;
  // Marking the new path heard now keeps it from counting as silent at once.
  p.next_probe = now + PROBE_ALIVE_US;
  for (auto &s : c->sessions)
    if (s.state == SESSION_UP) send_probe(c, &s, slot, now);
  char text[64];
  conn_log(&c->base, "path %s -> %s %s (%s, rtt %.1f ms)", prev >= 0 ? tesk_path_name(c->paths[prev].kind) : "-",
           tesk_path_name(p.kind), conn_addr_str(&p.ep, text, sizeof text), reason, p.rtt / 1000.0);
  int up = client_first_up(c);
  tesk_event *ev = conn_ev_push(&c->base, TESK_EV_PATH);
  ev->session_id = up >= 0 ? c->sessions[up].id : 0;
  ev->path_kind = p.kind;
  ev->server_index = p.server;
  ev->endpoint = p.ep;
  ev->rtt = p.rtt;
}

uint64_t client_path_work(tesk_client *c, uint64_t now, uint64_t wake) {
  int up = client_first_up(c);
  if (up < 0) return wake;
  // The settling window follows the first session coming up, and during it better paths are taken
  // at once.
  bool settling = now - c->first_up < c->settle_us;
  for (int i = 0; i < TESK_CLIENT_MAX_PATHS; ++i) {
    if (!client_path_usable(c, i)) continue;
    client_path &p = c->paths[i];
    if (now >= p.next_probe) {
      bool alive = client_path_alive(c, i, now);
      send_probe(c, &c->sessions[up], i, now);
      uint64_t gap = (alive || i == c->current) ? PROBE_ALIVE_US
                     : settling                 ? PROBE_FAST_US
                     : p.confirmed              ? PROBE_SLOW_US
                                                : PROBE_FAST_US;
      p.next_probe = now + gap;
    }
    if (p.next_probe < wake) wake = p.next_probe;
  }

  int best = best_alive(c, now, -1);
  int cur = c->current;
  // A silent current path goes to the best other alive path. If none is alive and silence_us has
  // also passed since the last switch, it goes to the usable path of the highest kind.
  if (cur >= 0 && client_path_usable(c, cur)) {
    if (now - c->paths[cur].last_heard > c->silence_us) {
      int choice = best_alive(c, now, cur);
      if (choice < 0 && now - c->last_switch > c->silence_us) choice = highest_kind_other(c, cur);
      if (choice >= 0) {
        // Clearing confirmed stops the abandoned path from counting as alive.
        c->paths[cur].confirmed = 0;
        client_switch_path(c, choice, now, "current path went silent");
      }
    } else if (best >= 0 && best != cur && better(c, best, cur)) {
      // After settling, a better path replaces the current one only if it is of a lower kind and
      // has been alive for at least hold_us.
      if (settling) client_switch_path(c, best, now, "better path");
      else if (c->paths[best].kind < c->paths[cur].kind && now - c->paths[best].alive_since >= c->hold_us)
        client_switch_path(c, best, now, "better path is back");
    }
  } else if (best >= 0) {
    client_switch_path(c, best, now, "first path");
  }
  return wake;
}
