// ConnLink: opening and closing, resolver threads, users and sessions, and the
// traffic side (receive, send, service, events, status).
#include "session/link/conn_link.h"

#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "session/link/display_text.h"
#include "system/keystore.h"
#include "system/log/client_log.h"
#include "system/text.h"

namespace {

// Without a client, service asks to run again 250 ms (250000 µs) later.
constexpr uint64_t kIdleServiceUs = 250000;  // next service without a client
// This is used as hold_ms when direct paths are not preferred. It is the largest int32, so the
// path in use is held for as long as the library can express.
constexpr uint32_t kStayOnPathMs = 0x7FFFFFFF;

bool same_endpoint(const tesk_rv_endpoint &a, const tesk_rv_endpoint &b) {
  return tesk_rv_endpoint_equal(&a, &b) != 0;
}

// Only the key bytes and key lengths of the first count servers are wiped. count itself stays,
// because status and paths bound server_index by it.
void wipe_relay_keys(tesk_relay_config &cfg) {
  for (int i = 0; i < cfg.count && i < TESK_MAX_RELAYS; ++i) {
    sodium_memzero(cfg.servers[i].key, sizeof cfg.servers[i].key);
    cfg.servers[i].key_len = 0;
  }
}

}  // namespace

void start_name_resolver(std::shared_ptr<ConnLink::Resolver> resolver, const std::string &name,
                         uint16_t default_port, const char *tag) {
  // The tag is copied and the name captured by value, so the detached thread holds no pointer into
  // the caller's storage.
  std::string tag_copy = tag;
  std::thread([resolver = std::move(resolver), name, default_port, tag_copy] {
    tesk_rv_endpoint ep{};
    const int rc = tesk_net_resolve(name.c_str(), default_port, &ep);
    // The lock is held through the log and the add. close nulls client under this same mutex, so
    // it cannot finish while a candidate is being added.
    std::lock_guard<std::mutex> lock(resolver->mutex);
    const std::string shown = log_clean(name);
    if (rc != 0) {
      vlog("%s: cannot resolve %s", tag_copy.c_str(), shown.c_str());
      return;
    }
    vlog("%s: %s -> %s", tag_copy.c_str(), shown.c_str(), addr_string(ep, true).c_str());
    // A null client means the link closed while the name was resolving, and the result is dropped.
    // The captured shared_ptr keeps the mutex alive after ConnLink releases its own reference.
    if (resolver->client) tesk_client_add_candidate(resolver->client, &ep, 0);
  }).detach();
}

std::u16string status_label(int kind, const tesk_rv_endpoint *relay, uint32_t rtt_us) {
  std::u16string label = path_label(kind, relay);
  if (rtt_us == 0) return label;
  char buf[32];
  // Above 9999 µs the time is rounded to whole ms, so 12345 µs gives " · 12 ms". Below that one
  // decimal is shown, so 1234 µs gives " · 1.2 ms".
  if (rtt_us > 9999)
    snprintf(buf, sizeof buf, " \u00b7 %u ms", (rtt_us + 500) / 1000);
  else
    snprintf(buf, sizeof buf, " \u00b7 %.1f ms", rtt_us / 1000.0);
  return label + to_wide(buf);
}

ConnLink::ConnLink() = default;

ConnLink::~ConnLink() { close(); }

bool ConnLink::fail(const char16_t *text, std::u16string *err) {
  if (err) *err = text;
  vlog("link: %s", to_utf8(text).c_str());
  // Closing here releases whatever socket, client or resolver the failing step had already set up.
  close();
  return false;
}

bool ConnLink::open(const LinkOptions &options, std::u16string *err) {
  // Calling close first lets open be called on an already open link; it starts from a clean state.
  close();
  if (tesk_net_init() != 0) return fail(u"Winsock initialization failed.", err);
  notify_ = options.notify;
  notify_message_ = options.notify_message;

  TeskUdpFailure v6_failure = TeskUdpFailure::None, v4_failure = TeskUdpFailure::None;
  socket_ = tesk_udp_open(6, nullptr, 0, &v6_failure);
  // Only a successful IPv6 socket is recorded as dual-stack. The IPv4 socket is tried only when
  // IPv6 fails.
  dual_stack_ = socket_ != TESK_INVALID_SOCKET;
  if (socket_ == TESK_INVALID_SOCKET) socket_ = tesk_udp_open(4, nullptr, 0, &v4_failure);
  if (socket_ == TESK_INVALID_SOCKET) {
    // A socket that was made but not bound is a bind failure, whichever family got that far.
    const bool bind_failed = v6_failure == TeskUdpFailure::Bind || v4_failure == TeskUdpFailure::Bind;
    return fail(bind_failed ? u"Cannot bind the UDP socket." : u"Cannot create the UDP socket.", err);
  }
  // Video bursts need a deep receive queue; the kernel caps what it grants.
  const int rcv = kLinkReceiveBuffer, snd = kLinkSendBuffer;
  // The setsockopt results are ignored; the sizes actually granted are read back and logged
  // instead.
  setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
  int granted_rcv = 0, granted_snd = 0;
  if (tesk_udp_buffer_sizes(socket_, &granted_rcv, &granted_snd) == 0)
    vlog("link: socket buffers: receive %d, send %d bytes", granted_rcv, granted_snd);
  const uint16_t port = tesk_udp_local_port(socket_);

  tesk_client_config cfg{};
  cfg.identity = options.identity;
  cfg.name = options.own_name.c_str();
  cfg.relays = keystore::load_relays();
  // relays_ keeps a copy so status and paths can check server_index against its count. Its keys
  // are wiped a few lines below.
  relays_ = cfg.relays;
  cfg.lan_count = tesk_net_local_endpoints(cfg.lan, 4, port);
  cfg.send = &ConnLink::send_cb;
  cfg.log = &ConnLink::log_cb;
  cfg.user = this;
  cfg.has_host_key = 1;
  memcpy(cfg.host_key, options.host_key, 32);
  cfg.relay_mode = options.relay_allowed ? TESK_RELAY_ALLOWED : TESK_RELAY_NEVER;
  cfg.hold_ms = options.prefer_direct ? 0 : kStayOnPathMs;
  client_ = tesk_client_create(&cfg);
  // The relay resolver starts only when the client exists, and it starts before cfg.relays is
  // zeroed on the next line.
  if (client_) relay_resolver_ = tesk_resolver_start_client(client_, &cfg.relays);
  // The key material in cfg and relays_ is wiped whether or not client creation succeeded, and
  // before the failure return.
  sodium_memzero(&cfg.relays, sizeof cfg.relays);
  wipe_relay_keys(relays_);
  sodium_memzero(&cfg.identity, sizeof cfg.identity);
  if (!client_) return fail(u"Cannot set up the connection (out of memory).", err);

  vlog("link: port %u, %d LAN endpoint(s), %d relay server(s), %s, %s", unsigned(port), int(cfg.lan_count),
       int(relays_.count), options.relay_allowed ? "relay allowed" : "no relay",
       options.prefer_direct ? "prefer direct" : "stay on the path in use");
  for (const Candidate &c : options.candidates) {
    vlog("link: candidate %s %s", tesk_path_name(c.cls), addr_string(c.endpoint, true).c_str());
    tesk_client_add_candidate(client_, &c.endpoint, c.cls);
  }
  if (!options.host_names.empty()) {
    // A single Resolver is shared by every name thread, so one null write in close stops them all.
    resolver_ = std::make_shared<Resolver>();
    resolver_->client = client_;
    for (const std::string &name : options.host_names) start_name_resolver(resolver_, name, kLinkDefaultPort, "link");
  }
  // Setting next_tick_ to the current time makes the first service call run the library tick at
  // once.
  next_tick_ = tesk_now_us();
  not_paired_ = false;
  session_seen_ = false;
  // This clears any hint left over from a previous open.
  set_hint(u"");
  if (tesk_client_connect(client_) != 0) return fail(u"Cannot start connecting.", err);
  return true;
}

void ConnLink::close() {
  // Nulling client under the resolver's mutex waits for any thread in the middle of an add before
  // the client is destroyed below.
  if (resolver_) {
    {
      std::lock_guard<std::mutex> lock(resolver_->mutex);
      resolver_->client = nullptr;
    }
    resolver_.reset();
  }
  if (client_) {
    // The relay resolver is stopped and the sessions are closed before the client is destroyed.
    tesk_resolver_stop(relay_resolver_);
    relay_resolver_ = nullptr;
    tesk_client_session_close(client_, 0);
    tesk_client_destroy(client_);
    client_ = nullptr;
  }
  if (socket_ != TESK_INVALID_SOCKET) {
    tesk_udp_close(socket_);
    socket_ = TESK_INVALID_SOCKET;
  }
  dual_stack_ = false;
  // users_ and waiting_ are cleared under users_mutex_ because want_session, drop_session and
  // event handling on other threads read them under it.
  std::lock_guard<std::mutex> lock(users_mutex_);
  users_.clear();
  waiting_.clear();
}

void ConnLink::want_session(LinkUser *user, bool front) {
  {
    std::lock_guard<std::mutex> lock(users_mutex_);
    bool known = false;
    // A known user goes back to session 0, so a renewed user no longer owns its old session until
    // a new one comes up.
    for (auto &u : users_)
      if (u.first == user) {
        u.second = 0;
        known = true;
      }
    if (!known) users_.emplace_back(user, 0);
    // A user is queued at most once: calling want_session twice before a session comes up still
    // claims only one.
    if (std::find(waiting_.begin(), waiting_.end(), user) == waiting_.end()) {
      if (front)
        waiting_.push_front(user);
      else
        waiting_.push_back(user);
    }
  }
  if (!front && client_) tesk_client_open_session(client_);
}

void ConnLink::renew_session(LinkUser *user, uint32_t old_session) {
  if (old_session != 0 && client_) tesk_client_session_close(client_, old_session);
  vlog("link: session %08x renewed", old_session);
  want_session(user, false);
}

void ConnLink::drop_session(LinkUser *user, uint32_t session) {
  // The link may have handed the user a session it has not taken over yet:
  // close that one too, or the library's few session slots leak.
  std::vector<uint32_t> to_close;
  if (session != 0) to_close.push_back(session);
  {
    std::lock_guard<std::mutex> lock(users_mutex_);
    // If the caller passes 7 but the link had already assigned 9, both 7 and 9 are closed; if it
    // had assigned 7, 7 is closed once.
    for (const auto &u : users_)
      if (u.first == user && u.second != 0 && std::find(to_close.begin(), to_close.end(), u.second) == to_close.end())
        to_close.push_back(u.second);
    users_.erase(std::remove_if(users_.begin(), users_.end(), [&](const auto &u) { return u.first == user; }),
                 users_.end());
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), user), waiting_.end());
  }
  // Sessions are closed after users_mutex_ is released.
  if (client_)
    for (uint32_t s : to_close) tesk_client_session_close(client_, s);
}

bool ConnLink::receive(LinkUser *caller, uint32_t caller_session, const uint8_t *datagram, size_t len,
                       const sockaddr *from, int from_len, uint8_t *out, size_t cap, size_t *out_len) {
  tesk_rv_endpoint ep;
  // A sender address that cannot be converted drops the datagram.
  if (!client_ || tesk_addr_from_sockaddr(&ep, from, from_len) != 0) return false;
  return receive(caller, caller_session, datagram, len, ep, out, cap, out_len);
}

bool ConnLink::receive(LinkUser *caller, uint32_t caller_session, const uint8_t *datagram, size_t len,
                       const tesk_rv_endpoint &from, uint8_t *out, size_t cap, size_t *out_len) {
  if (!client_ || from.family == 0) return false;
  tesk_recv_info info{};
  size_t n = 0;
  // Only a result of 1 yields a plain packet. out is filled before it is known which user the
  // packet belongs to.
  if (tesk_client_receive(client_, datagram, len, &from, out, cap, &n, &info) != 1) return false;
  if (out_len) *out_len = n;
  // This fast path, without the users lock, handles packets for the caller's current session.
  if (info.session_id != 0 && info.session_id == caller_session) return true;
  std::lock_guard<std::mutex> lock(users_mutex_);
  for (const auto &u : users_) {
    // Session 0 is skipped, so a packet without a session never matches a user that is still
    // waiting for one.
    if (u.second != info.session_id || info.session_id == 0) continue;
    // The caller's entry may hold a session handed over in link_session that caller_session does
    // not show yet; such a packet is still returned to the caller.
    if (u.first == caller) return true;
    // This runs with users_mutex_ held, and the target copies the packet before out is reused for
    // the next datagram.
    u.first->link_packet(out, n);
    return false;
  }
  return false;
}

bool ConnLink::send(uint32_t session, const uint8_t *plain, size_t len) {
  tesk_client *client = client_;
  // With kLinkSealBytes 2048 and an overhead of 24, the largest plain packet is 2024 bytes, so the
  // sealed result always fits the stack buffer.
  if (!client || session == 0 || len == 0 || len + kLinkSealOverhead > kLinkSealBytes) return false;
  uint8_t sealed[kLinkSealBytes];
  tesk_rv_endpoint to{};
  // The library fills in to with the session's current path, so the caller never picks a
  // destination.
  const size_t n = tesk_client_seal(client, session, plain, len, sealed, sizeof sealed, &to);
  if (n == 0) return false;
  sendto_addr(to, sealed, n);
  return true;
}

void ConnLink::sendto_addr(const tesk_rv_endpoint &to, const uint8_t *data, size_t len) {
  if (socket_ == TESK_INVALID_SOCKET || len == 0) return;
  tesk_udp_send(socket_, &to, data, int(len));
}

void ConnLink::send_cb(void *user, const tesk_rv_endpoint *to, const uint8_t *data, size_t len) {
  static_cast<ConnLink *>(user)->sendto_addr(*to, data, len);
}

void ConnLink::log_cb(void *, const char *line) { vlog("conn: %s", line); }

uint64_t ConnLink::service(uint64_t now) {
  if (!client_) return now + kIdleServiceUs;
  // next_tick_ moves only when it is due, to now plus the delay the tick returns. Events are still
  // handled on every call.
  if (now >= next_tick_) next_tick_ = now + tesk_client_tick(client_);
  handle_events();
  return next_tick_;
}

void ConnLink::handle_events() {
  if (!client_) return;
  // Sessions to close are collected during the loop and closed after it, outside users_mutex_.
  std::vector<uint32_t> to_close;
  bool notify = false;
  tesk_event ev;
  while (tesk_client_poll_event(client_, &ev)) {
    switch (ev.type) {
      case TESK_EV_PATH: {
        vlog("link: path -> %s %s (%.1f ms)", tesk_path_name(ev.path_kind), addr_string(ev.endpoint, true).c_str(),
             ev.rtt / 1000.0);
        std::lock_guard<std::mutex> lock(users_mutex_);
        for (const auto &u : users_) u.first->link_path(ev.path_kind);
        // notify only sets a flag, so one post goes out after the loop however many events asked
        // for it.
        notify = true;
        break;
      }
      case TESK_EV_REKEYED:
        vlog("link: session %08x rekeyed", ev.session_id);
        break;
      case TESK_EV_SESSION_UP: {
        session_seen_ = true;
        set_hint(u"");
        vlog("link: session %08x up via %s %s (%.1f ms)", ev.session_id, tesk_path_name(ev.path_kind),
             addr_string(ev.endpoint, true).c_str(), ev.rtt / 1000.0);
        std::lock_guard<std::mutex> lock(users_mutex_);
        // A session that comes up with no user waiting is closed so it does not hold one of the
        // library's session slots.
        if (waiting_.empty()) {
          to_close.push_back(ev.session_id);
          break;
        }
        // Sessions are handed out in queue order. A user queued with front set gets the next one.
        LinkUser *user = waiting_.front();
        waiting_.pop_front();
        for (auto &u : users_)
          if (u.first == user) u.second = ev.session_id;
        user->link_session(ev.session_id, ev.path_kind);
        notify = true;
        break;
      }
      case TESK_EV_REJECTED: {
        vlog("link: handshake rejected (%d)", ev.reason);
        if (ev.reason == TESK_REJECT_UNKNOWN_DEVICE) {
          set_hint(kHintNotPaired);
          // not_paired_ stays set until the next open resets it.
          not_paired_ = true;
        } else if (ev.reason == TESK_REJECT_BUSY) {
          set_hint(kHintBusy);
        } else {
          set_hint(kHintRefusing);
        }
        notify_all();
        break;
      }
      case TESK_EV_LOOKUP_FAILED: {
        vlog("link: lookup failed on server %d (%d)", ev.server_index, ev.reason);
        // A lookup failure never replaces a hint that is already set, and is ignored once any
        // session has come up. The first failing server's reason therefore wins.
        if (session_seen_ || !hint().empty()) break;
        set_hint(ev.reason == TESK_LOOKUP_NOT_REGISTERED ? kHintNotRegistered : kHintNotFound);
        notify_all();
        break;
      }
      default:
        break;
    }
  }
  for (uint32_t s : to_close) tesk_client_session_close(client_, s);
  if (notify && notify_) notify_->post(notify_message_, 0, 0);
}

LinkStatus ConnLink::status() {
  LinkStatus st;
  if (!client_) {
    st.label = u"-";
    return st;
  }
  tesk_client_status cs{};
  tesk_client_status_get(client_, &cs);
  st.connected = cs.connected != 0;
  st.path_kind = cs.path_kind;
  st.rtt_us = cs.rtt;
  st.peer = cs.endpoint;
  // A relay is reported only when the current endpoint matches a path whose server_index is within
  // the configured relay count. Otherwise relay keeps family 0.
  if (st.path_kind == TESK_PATH_RELAY) {
    for (int i = 0; i < cs.path_count && i < TESK_CLIENT_MAX_PATHS; ++i) {
      const tesk_client_path_status &p = cs.paths[i];
      if (same_endpoint(p.endpoint, cs.endpoint) && p.server_index >= 0 && p.server_index < relays_.count) {
        st.relay = p.endpoint;
        break;
      }
    }
  }
  // When not connected the label is "-", but the other fields are still filled.
  if (!st.connected) {
    st.label = u"-";
    return st;
  }
  st.label = status_label(st.path_kind, &st.relay, st.rtt_us);
  return st;
}

std::vector<LinkPath> ConnLink::paths() {
  std::vector<LinkPath> out;
  if (!client_) return out;
  tesk_client_status cs{};
  tesk_client_status_get(client_, &cs);
  for (int i = 0; i < cs.path_count && i < TESK_CLIENT_MAX_PATHS; ++i) {
    const tesk_client_path_status &p = cs.paths[i];
    LinkPath lp;
    lp.path_kind = p.kind;
    lp.alive = p.alive != 0;
    // A path counts as current only while the link is connected and its endpoint is the one in
    // use.
    lp.current = cs.connected && same_endpoint(p.endpoint, cs.endpoint);
    lp.rtt_us = p.rtt;
    lp.endpoint = p.endpoint;
    // Only paths through the configured relay servers get relay set; the others keep family 0.
    if (p.server_index >= 0 && p.server_index < relays_.count) lp.relay = p.endpoint;
    out.push_back(lp);
  }
  return out;
}

std::u16string ConnLink::hint() const {
  // A copy is returned, so the caller keeps the text after the lock is released.
  std::lock_guard<std::mutex> lock(hint_mutex_);
  return hint_;
}

void ConnLink::set_hint(const std::u16string &text) {
  std::lock_guard<std::mutex> lock(hint_mutex_);
  hint_ = text;
}

void ConnLink::notify_all() {
  std::lock_guard<std::mutex> lock(users_mutex_);
  for (const auto &u : users_) u.first->link_note();
}
