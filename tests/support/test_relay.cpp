/*
 * Plays the relay for tests on top of the tesk codecs. handle() sorts each datagram into peer
 * traffic to forward, web signalling, or an authenticated relay message for on_reg, on_look or
 * on_bind. Every answer leaves through emit(), where per-type fault knobs can drop, lose,
 * duplicate or delay it; delayed copies wait in held_. handle() and tick() both release due
 * datagrams and expire entries first, so time changes state only when one of them is called. A
 * lookup makes or reuses an allocation, answers the viewer with REPLY and tells the host with
 * PEER; both sides then BIND, and forward() relays between them.
 */
#include "support/test_relay.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace zz_test {

namespace {

// With nothing held, tick still asks to be called within a second, so expiry keeps running.
constexpr uint64_t kMaxWaitUs = 1'000'000;

// ORs every byte instead of stopping at the first nonzero one; an n of zero counts as all zero.
bool all_zero(const uint8_t *p, size_t n) {
  uint8_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

bool same(const tesk_rv_endpoint &a, const tesk_rv_endpoint &b) { return tesk_rv_endpoint_equal(&a, &b) == 1; }

}  // namespace

// The loss knob draws from rng_, which is seeded from the config, so a given seed repeats the same
// losses.
TestRelay::TestRelay(const Config &config, SendFn send)
    : config_(config), send_(std::move(send)), rng_(config.seed) {
  if (config_.has_identity) {
    identity_ = config_.identity;
  } else if (tesk_keypair_generate(&identity_) != 0) {
    // A relay without a key pair cannot check proofs; tests see registration fail.
    memset(&identity_, 0, sizeof identity_);
  }
  // Every encode and decode below uses this key, so a peer holding another network key gets no
  // answer.
  tesk_rv_net_key(net_key_, config_.network_key.data(), config_.network_key.size());
}

TestRelay::~TestRelay() {
  // config_ holds its own copy of the identity, so both copies are wiped.
  tesk_secure_wipe(&identity_, sizeof identity_);
  tesk_secure_wipe(&config_.identity, sizeof config_.identity);
}

void TestRelay::handle(const tesk_rv_endpoint &from, const uint8_t *data, size_t len) {
  uint64_t now = tesk_now_us();
  release(now);
  expire(now);
  // Release and expiry still run while silent; release then discards due datagrams instead of
  // sending them.
  if (silent_ || !data) return;

  // A datagram counts as a relay message only when it has at least 8 bytes, the plain magic and
  // version, and a type from TESK_PKT_RV_REG up to 111 that is not a punch; everything else,
  // punches included, goes to forward().
  bool server_type = len >= 8 && data[0] == TESK_MAGIC && data[1] == TESK_VERSION_PLAIN && data[2] >= TESK_PKT_RV_REG &&
                     data[2] <= 111 && data[2] != TESK_PKT_RV_PUNCH && data[2] != TESK_PKT_RV_PUNCH_REPLY;
  if (!server_type) {
    forward(from, data, len);
    return;
  }
  uint8_t type = data[2];
  // Web types have their own codec, so they are split off before tesk_rv_decode.
  if (type >= TESK_PKT_WEB_OFFER && type <= TESK_PKT_WEB_CLOSE) {
    on_web(from, data, len);
    return;
  }
  tesk_rv_msg m;
  if (tesk_rv_decode(data, len, net_key_, &m) != 0) return;  // a wrong network key gets no answer
  switch (type) {
    case TESK_PKT_RV_REG: on_reg(from, m); break;
    case TESK_PKT_RV_LOOK: on_look(from, m); break;
    case TESK_PKT_RV_BIND: on_bind(from, m); break;
    default: break;  // types only a relay sends
  }
}

uint64_t TestRelay::tick() {
  uint64_t now = tesk_now_us();
  release(now);
  expire(now);
  uint64_t wait = kMaxWaitUs;
  // A datagram that is already due gives 1, so the result is never 0. For example, datagrams due
  // in 300 µs and in 2 s give 300.
  for (const Held &h : held_) wait = std::min(wait, h.due > now ? h.due - now : 1);
  return std::max<uint64_t>(wait, 1);
}

void TestRelay::on_reg(const tesk_rv_endpoint &from, const tesk_rv_msg &m) {
  Key key;
  memcpy(key.data(), m.key, 32);
  if (all_zero(m.key, 32)) return;
  // A forced status takes effect before any challenge check.
  if (auto f = forced_.find(TESK_PKT_RV_REG); f != forced_.end()) {
    send_err(from, 0, f->second.status);
    return;
  }
  auto c = challenges_.find(key);
  // A fresh challenge follows a missing token, a key with no outstanding challenge, or a token
  // that does not match. It replaces any earlier challenge for the key, so a host must answer the
  // newest one.
  if (all_zero(m.token_a, 16) || c == challenges_.end() || sodium_memcmp(c->second.value, m.token_a, 16) != 0) {
    send_challenge(from, key);
    return;
  }
  uint8_t expect[16];
  // X25519 is symmetric: the relay's secret with the host's public key gives
  // the host's shared secret, so the host's own proof function checks it.
  int rc = tesk_rv_register_proof(expect, &identity_, m.key, m.token_a, m.key, m.endpoints, m.endpoint_count);
  if (rc != 0 || sodium_memcmp(expect, m.proof, 16) != 0) {
    challenges_.erase(c);  // no second guess on the same challenge
    send_err(from, 0, kStatusBadProof);
    return;
  }
  uint64_t now = tesk_now_us();
  c->second.issued = now;  // kept alive by each refresh that uses it
  // try_emplace keeps an existing registration, so registered_at keeps the first time while the
  // fields below are refreshed.
  auto [it, fresh] = hosts_.try_emplace(key);
  Registration &r = it->second;
  r.key = key;
  tesk_key_id(r.key_id, m.key);
  r.observed = from;
  // The count is clamped so a larger count in the message cannot overrun lan.
  r.lan_count = std::min<int>(m.endpoint_count, TESK_RV_MAX_ENDPOINTS);
  for (int i = 0; i < r.lan_count; ++i) r.lan[i] = m.endpoints[i];
  r.last_seen = now;
  if (fresh) r.registered_at = now;

  tesk_rv_msg out = {};
  out.type = TESK_PKT_RV_REGD;
  // endpoint_a tells the host the address the relay saw it at.
  out.endpoint_a = from;
  out.interval = config_.interval_s;
  send_msg(from, out);
}

void TestRelay::on_look(const tesk_rv_endpoint &from, const tesk_rv_msg &m) {
  if (auto f = forced_.find(TESK_PKT_RV_LOOK); f != forced_.end()) {
    // A forced REPLY carries only the request id and the status.
    if (f->second.answer_type == TESK_PKT_RV_REPLY) {
      tesk_rv_msg out = {};
      out.type = TESK_PKT_RV_REPLY;
      out.request_id = m.request_id;
      out.status = f->second.status;
      send_msg(from, out);
    } else {
      send_err(from, m.request_id, f->second.status);
    }
    return;
  }
  // Matches a key-id prefix of key_id_len bytes; when several hosts match, the most recently seen
  // one answers.
  const Registration *host = find_host(m.key_id, m.key_id_len);
  if (!host) {
    send_err(from, m.request_id, kStatusNotRegistered);
    return;
  }
  // A repeated lookup (same viewer, request and host) keeps its allocation.
  Allocation *a = nullptr;
  for (auto &[id, cand] : allocations_) {
    if (cand.request_id == m.request_id && same(cand.viewer, from) && memcmp(cand.host_key, host->key.data(), 32) == 0) {
      a = &cand;
      break;
    }
  }
  if (!a) {
    a = new_allocation(*host, from, m.request_id);
    // A failed random draw leaves the lookup unanswered.
    if (!a) return;
  }
  // The viewer's LAN list is refreshed even on a reused allocation.
  a->viewer_lan_count = std::min<int>(m.endpoint_count, TESK_RV_MAX_ENDPOINTS);
  for (int i = 0; i < a->viewer_lan_count; ++i) a->viewer_lan[i] = m.endpoints[i];
  a->last_activity = tesk_now_us();

  tesk_rv_msg reply = {};
  reply.type = TESK_PKT_RV_REPLY;
  reply.request_id = m.request_id;
  reply.status = kStatusOk;
  memcpy(reply.key, host->key.data(), 32);
  reply.endpoint_b = host->observed;
  reply.endpoint_count = uint8_t(host->lan_count);
  for (int i = 0; i < host->lan_count; ++i) reply.endpoints[i] = host->lan[i];
  reply.endpoint_a = from;
  memcpy(reply.punch_token, a->punch_token, 16);
  // REPLY and PEER carry the same alloc id, token and punch token, so both sides bind to one
  // allocation.
  reply.alloc_id = a->id;
  memcpy(reply.token_a, a->token, 16);
  send_msg(from, reply);

  tesk_rv_msg peer = {};
  peer.type = TESK_PKT_RV_PEER;
  peer.request_id = m.request_id;
  peer.endpoint_b = from;
  peer.endpoint_count = uint8_t(a->viewer_lan_count);
  for (int i = 0; i < a->viewer_lan_count; ++i) peer.endpoints[i] = a->viewer_lan[i];
  memcpy(peer.punch_token, a->punch_token, 16);
  peer.alloc_id = a->id;
  memcpy(peer.token_a, a->token, 16);
  send_msg(host->observed, peer);
}

void TestRelay::on_bind(const tesk_rv_endpoint &from, const tesk_rv_msg &m) {
  tesk_rv_msg out = {};
  out.type = TESK_PKT_RV_BOUND;
  out.alloc_id = m.alloc_id;
  auto it = allocations_.find(m.alloc_id);
  // Checks run in order: forced status, then role, then allocation and token. The role check comes
  // before bound[m.role] is indexed; a role of 2 gets kStatusBadRequest.
  if (auto f = forced_.find(TESK_PKT_RV_BIND); f != forced_.end()) {
    out.status = f->second.status;
  } else if (m.role > 1) {
    out.status = kStatusBadRequest;
  } else if (it == allocations_.end() || sodium_memcmp(it->second.token, m.token_a, 16) != 0) {
    out.status = kStatusNoAllocation;
  } else {
    Allocation &a = it->second;
    uint64_t now = tesk_now_us();
    // Binding again on the same role overwrites its side and time, so the newest binding decides
    // where traffic goes.
    a.bound[m.role] = true;
    a.side[m.role] = from;
    a.bound_at[m.role] = now;
    a.last_activity = now;
    out.status = kStatusOk;
    // Names the relay as the address each side should send its traffic to.
    out.endpoint_a = config_.self;
  }
  send_msg(from, out);
}

void TestRelay::forward(const tesk_rv_endpoint &from, const uint8_t *data, size_t len) {
  // The sender's newest binding decides where its traffic goes (a host binds
  // only its newest allocation per relay).
  Allocation *best = nullptr;
  int best_side = 0;
  for (auto &[id, a] : allocations_) {
    for (int s = 0; s < 2; ++s) {
      // Example: a sender bound at t=5 on allocation A and at t=9 on B has its traffic relayed
      // through B.
      if (a.bound[s] && same(a.side[s], from) && (!best || a.bound_at[s] > best->bound_at[best_side])) {
        best = &a;
        best_side = s;
      }
    }
  }
  // Until the other side has bound, the datagram is dropped.
  if (!best || !best->bound[1 - best_side]) return;
  best->last_activity = tesk_now_us();
  // Counted before emit, so a datagram that a fault then drops is still counted.
  ++best->forwarded[best_side];
  emit(kForwarded, best->side[1 - best_side], data, len);
}

void TestRelay::on_web(const tesk_rv_endpoint &from, const uint8_t *data, size_t len) {
  tesk_rv_web_msg w;
  if (tesk_rv_web_decode(data, len, net_key_, &w) != 0) return;
  if (w.type == TESK_PKT_WEB_OFFER) return;  // offers come from browsers, not hosts
  auto it = web_.find(w.id);
  // Only the host the session was offered to is heard; unknown sessions are ignored.
  if (it == web_.end() || !same(it->second.host, from)) return;
  const char *text = nullptr;
  size_t n = 0;
  // The reassembler returns 1 only once the text is complete; until then the fragments accumulate.
  if (tesk_rv_web_reasm_add(&it->second.reasm, &w, &text, &n) != 1) return;
  web_in_.push_back(WebMessage{w.type, w.id, from, std::string(text, n)});
  // After a CLOSE, later messages for the session are ignored.
  if (w.type == TESK_PKT_WEB_CLOSE) web_.erase(it);
}

bool TestRelay::web_offer(const uint8_t key_id[16], const tesk_rv_endpoint &browser, uint32_t session,
                          const std::string &text) {
  const Registration *host = find_host(key_id, 16);
  if (!host || session == 0) return false;
  // Reusing a session id replaces that session and restarts its reassembly.
  WebSession &s = web_[session];
  s.host = host->observed;
  memcpy(s.key_id, key_id, 16);
  s.browser = browser;
  tesk_rv_web_reasm_reset(&s.reasm);
  return send_web_text(s.host, TESK_PKT_WEB_OFFER, session, key_id, browser, text);
}

bool TestRelay::web_send(uint8_t type, uint32_t session, const std::string &text) {
  if (type != TESK_PKT_WEB_CANDIDATE && type != TESK_PKT_WEB_CLOSE) return false;
  auto it = web_.find(session);
  if (it == web_.end()) return false;
  bool ok = send_web_text(it->second.host, type, session, it->second.key_id, it->second.browser, text);
  if (ok && type == TESK_PKT_WEB_CLOSE) web_.erase(it);
  return ok;
}

std::vector<TestRelay::WebMessage> TestRelay::take_web() {
  std::vector<WebMessage> out;
  out.swap(web_in_);
  return out;
}

bool TestRelay::send_web_text(const tesk_rv_endpoint &to, uint8_t type, uint32_t session, const uint8_t key_id[16],
                              const tesk_rv_endpoint &browser, const std::string &text) {
  int count = tesk_rv_web_frag_count(text.size());
  // A close must fit in one fragment.
  if (count == 0 || (type == TESK_PKT_WEB_CLOSE && count != 1)) return false;
  for (int i = 0; i < count; ++i) {
    tesk_rv_web_msg w = {};
    w.type = type;
    w.id = session;
    if (type == TESK_PKT_WEB_OFFER) {
      memcpy(w.key_id, key_id, 16);
      w.endpoint = browser;
    }
    if (tesk_rv_web_set_frag(&w, text.data(), text.size(), i) != 0) return false;
    uint8_t buf[1100];
    size_t n = tesk_rv_web_encode(buf, sizeof buf, net_key_, &w);
    // A later fragment's failure returns false, but the fragments already emitted stay sent.
    if (n == 0) return false;
    emit(type, to, buf, n);
  }
  return true;
}

void TestRelay::send_challenge(const tesk_rv_endpoint &to, const Key &key) {
  Challenge c;
  // When the random draw fails, nothing is sent and any earlier challenge stays in place.
  if (tesk_random_bytes(c.value, 16) != 0) return;
  c.issued = tesk_now_us();
  challenges_[key] = c;
  tesk_rv_msg out = {};
  out.type = TESK_PKT_RV_CHAL;
  memcpy(out.token_a, c.value, 16);
  // Carries the relay's public key, which the host needs for its proof.
  memcpy(out.key, identity_.public_key, 32);
  out.endpoint_a = to;
  send_msg(to, out);
}

void TestRelay::send_err(const tesk_rv_endpoint &to, uint32_t request_id, uint8_t status) {
  tesk_rv_msg out = {};
  out.type = TESK_PKT_RV_ERR;
  out.request_id = request_id;
  out.status = status;
  send_msg(to, out);
}

void TestRelay::send_msg(const tesk_rv_endpoint &to, const tesk_rv_msg &m) {
  uint8_t buf[512];
  size_t n = tesk_rv_encode(buf, sizeof buf, net_key_, &m);
  // A message that fails to encode, so n is 0, is dropped without notice.
  if (n) emit(m.type, to, buf, n);
}

void TestRelay::emit(int fault_key, const tesk_rv_endpoint &to, const uint8_t *data, size_t len) {
  if (silent_) return;
  int copies = 1;
  uint64_t delay = 0;
  if (auto it = faults_.find(fault_key); it != faults_.end()) {
    Fault &f = it->second;
    // A drop of -1 drops every datagram; a positive drop counts down. Loss is checked next, then
    // duplicates and delay; a duplicate of 2 with no delay sends three copies.
    if (f.drop < 0) return;
    if (f.drop > 0) {
      --f.drop;
      return;
    }
    // rng_ draws only when loss is above 0, so other knobs leave the loss sequence unchanged.
    if (f.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < f.loss) return;
    copies += std::max(0, f.duplicate);
    delay = f.delay_us;
  }
  for (int i = 0; i < copies; ++i) {
    if (delay) {
      // Each held copy keeps its own bytes because data belongs to the caller.
      held_.push_back(Held{tesk_now_us() + delay, to, std::vector<uint8_t>(data, data + len)});
    } else {
      send_(config_.self, to, data, len);
    }
  }
}

void TestRelay::release(uint64_t now) {
  // In order of release time; equal times keep the order they were held in.
  std::stable_sort(held_.begin(), held_.end(), [](const Held &a, const Held &b) { return a.due < b.due; });
  while (!held_.empty() && held_.front().due <= now) {
    Held h = std::move(held_.front());
    held_.pop_front();
    if (!silent_) send_(config_.self, h.to, h.data.data(), h.data.size());
  }
}

void TestRelay::expire(uint64_t now) {
  // An entry goes once its age exceeds the ttl: with a 60 s ttl, one last seen at 10 s survives a
  // call at 70 s and goes at a later one. A successful REG refreshes the challenge's issued time.
  std::erase_if(hosts_, [&](const auto &kv) { return now - kv.second.last_seen > config_.registration_ttl_us; });
  std::erase_if(challenges_, [&](const auto &kv) { return now - kv.second.issued > config_.registration_ttl_us; });
  std::erase_if(allocations_,
                [&](const auto &kv) { return now - kv.second.last_activity > config_.allocation_ttl_us; });
}

const TestRelay::Registration *TestRelay::find_host(const uint8_t *key_id, int len) const {
  // Only prefixes of 1 to 16 bytes match.
  if (len < 1 || len > 16) return nullptr;
  const Registration *best = nullptr;
  for (const auto &[key, r] : hosts_) {
    if (memcmp(r.key_id, key_id, size_t(len)) == 0 && (!best || r.last_seen > best->last_seen)) best = &r;
  }
  return best;
}

TestRelay::Allocation *TestRelay::new_allocation(const Registration &host, const tesk_rv_endpoint &viewer,
                                                 uint32_t request_id) {
  Allocation a;
  do {
    if (tesk_random_bytes(&a.id, sizeof a.id) != 0) return nullptr;
  } while (a.id == 0 || allocations_.count(a.id));
  if (tesk_random_bytes(a.token, 16) != 0 || tesk_random_bytes(a.punch_token, 16) != 0) return nullptr;
  memcpy(a.host_key, host.key.data(), 32);
  a.viewer = viewer;
  a.request_id = request_id;
  a.created = a.last_activity = tesk_now_us();
  // The pointer into the map stays valid across later inserts until expire or forget erases the
  // entry.
  return &(allocations_[a.id] = a);
}

void TestRelay::set_fault(int type, const Fault &fault) { faults_[type] = fault; }
void TestRelay::clear_faults() { faults_.clear(); }
void TestRelay::set_silent(bool silent) { silent_ = silent; }

void TestRelay::force_status(uint8_t request_type, uint8_t status, uint8_t answer_type) {
  // answer_type matters only for LOOK.
  forced_[request_type] = Forced{status, answer_type};
}
void TestRelay::clear_forced() { forced_.clear(); }

bool TestRelay::forget_allocation(uint32_t id) { return allocations_.erase(id) > 0; }
void TestRelay::forget_allocations() { allocations_.clear(); }

bool TestRelay::is_registered(const uint8_t key_id[16]) const { return find_host(key_id, 16) != nullptr; }

const tesk_rv_endpoint *TestRelay::host_endpoint(const uint8_t key_id[16]) const {
  const Registration *r = find_host(key_id, 16);
  return r ? &r->observed : nullptr;
}

// Returns copies, which do not follow later changes.
std::vector<TestRelay::Allocation> TestRelay::allocations() const {
  std::vector<Allocation> out;
  for (const auto &[id, a] : allocations_) out.push_back(a);
  return out;
}

const TestRelay::Allocation *TestRelay::allocation(uint32_t id) const {
  auto it = allocations_.find(id);
  return it == allocations_.end() ? nullptr : &it->second;
}

}  // namespace zz_test
