// PairJob: pairing with a host by PIN or password on a thread, socket and
// library client of its own. Host names and relay names resolve on their own
// threads, so cancel and the time limit hold while a resolution blocks.
#include "session/pairing/pair_job.h"

#include <sodium.h>

#include <algorithm>
#include <memory>

#include "session/link/conn_link.h"
#include "session/link/display_text.h"
#include "system/keystore.h"
#include "system/log/client_log.h"

namespace {

// At most 256 datagrams are read per pass, so a steady flood still leaves time for events, the
// tick and the cancel and time-limit checks.
constexpr int kReadsPerPass = 256;
constexpr size_t kDatagramBytes = 2048;

// The bytes are zeroed before clear, because clear alone leaves the old characters in the string's
// buffer.
void wipe_string(std::string &s) {
  if (!s.empty()) sodium_memzero(&s[0], s.size());
  s.clear();
}

// count is also bounded by TESK_MAX_RELAYS, so a bad count cannot index past servers.
void wipe_relay_keys(tesk_relay_config &cfg) {
  for (int i = 0; i < cfg.count && i < TESK_MAX_RELAYS; ++i) {
    sodium_memzero(cfg.servers[i].key, sizeof cfg.servers[i].key);
    cfg.servers[i].key_len = 0;
  }
}

// user is the job's own socket, which the client config points to.
void send_datagram(void *user, const tesk_rv_endpoint *to, const uint8_t *data, size_t len) {
  tesk_udp_send(*static_cast<tesk_socket *>(user), to, data, int(len));
}

void log_line(void *, const char *line) { vlog("pair: %s", line); }

// Relay servers' endpoints as they become known: literal ones at once, named
// ones when the relay-name resolver reports them. Shared with its thread.
struct RelayEndpoints {
  std::mutex mutex;
  tesk_client *client = nullptr;
  std::vector<tesk_rv_endpoint> endpoints;

  // The lock is needed because the relay-name resolver's thread appends through report while the
  // job thread reads.
  bool contains(const tesk_rv_endpoint &ep) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::any_of(endpoints.begin(), endpoints.end(),
                       [&](const tesk_rv_endpoint &e) { return tesk_rv_endpoint_equal(&e, &ep) != 0; });
  }

  // Only a resolved endpoint with a family is recorded, but the client is told about every report,
  // failed ones included (null or family 0).
  static void report(void *user, const char *host, uint16_t port, const tesk_rv_endpoint *ep) {
    auto *self = static_cast<RelayEndpoints *>(user);
    if (ep && ep->family != 0) {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->endpoints.push_back(*ep);
    }
    tesk_client_server_resolved(self->client, host, port, ep);
  }
};

// Whether pairing completed through a relay server: the library's path to
// that endpoint is a relay path, or the endpoint is one of our relay servers.
bool paired_via_relay(tesk_client *client, const tesk_rv_endpoint &ep, RelayEndpoints &relays) {
  tesk_client_status st{};
  tesk_client_status_get(client, &st);
  for (int i = 0; i < st.path_count && i < TESK_CLIENT_MAX_PATHS; ++i) {
    const tesk_client_path_status &p = st.paths[i];
    // A path counts as relayed when its kind is a relay path or it names a relay server
    // (server_index 0 or more).
    if (tesk_rv_endpoint_equal(&p.endpoint, &ep) && (p.kind == TESK_PATH_RELAY || p.server_index >= 0)) return true;
  }
  return relays.contains(ep);
}

}  // namespace

PairJob::~PairJob() { cancel(); }

// cancel joins any earlier thread first, so it cannot overwrite the cleared result; running_ is
// set before the thread starts, so running() is true at once.
void PairJob::start(const PairRequest &request, platform::MailboxPtr mailbox, uint32_t message) {
  cancel();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = PairResult{};
  }
  cancel_ = false;
  running_ = true;
  thread_ = std::thread(&PairJob::run, this, request, std::move(mailbox), message);
}

// The loop sees cancel_ after its next socket wait, which lasts at most kPairPollMs.
void PairJob::cancel() {
  cancel_ = true;
  if (thread_.joinable()) thread_.join();
  running_ = false;
}

void PairJob::wait() {
  if (thread_.joinable()) thread_.join();
}

PairResult PairJob::result() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return result_;
}

void PairJob::run(PairRequest req, platform::MailboxPtr mailbox, uint32_t message) {
  PairResult r;
  // The reason is preset to no answer, so a time-out or a failed start reports it without setting
  // it again.
  r.reason = TESK_PAIR_FAIL_NO_ANSWER;

  tesk_socket sock = TESK_INVALID_SOCKET;
  if (tesk_net_init() == 0) {
    // An IPv6 socket is tried first, then IPv4.
    sock = tesk_udp_open(6, nullptr, 0);
    if (sock == TESK_INVALID_SOCKET) sock = tesk_udp_open(4, nullptr, 0);
  }

  tesk_client *client = nullptr;
  auto relays = std::make_unique<RelayEndpoints>();
  tesk_relay_config relay_list{};
  if (sock != TESK_INVALID_SOCKET) {
    tesk_client_config cfg{};
    cfg.identity = req.identity;
    cfg.name = req.own_name.c_str();
    cfg.relays = keystore::load_relays();
    relay_list = cfg.relays;
    // Up to 4 local endpoints are advertised, all with the socket's own port.
    cfg.lan_count = tesk_net_local_endpoints(cfg.lan, 4, tesk_udp_local_port(sock));
    cfg.send = send_datagram;
    cfg.log = log_line;
    cfg.user = &sock;
    cfg.device_code = req.key_code.empty() ? nullptr : req.key_code.c_str();
    cfg.relay_mode = req.relay_allowed ? TESK_RELAY_ALLOWED : TESK_RELAY_NEVER;
    client = tesk_client_create(&cfg);
    // The config's copies of the relay keys and the identity are zeroed once the client is
    // created.
    sodium_memzero(&cfg.relays, sizeof cfg.relays);
    sodium_memzero(&cfg.identity, sizeof cfg.identity);
  }
  sodium_memzero(&req.identity, sizeof req.identity);

  tesk_resolver *relay_resolver = nullptr;
  if (client) {
    relays->client = client;
    for (int i = 0; i < relay_list.count && i < TESK_MAX_RELAYS; ++i)
      if (relay_list.servers[i].endpoint.family != 0) relays->endpoints.push_back(relay_list.servers[i].endpoint);
    relay_resolver = tesk_resolver_start(&relay_list, &RelayEndpoints::report, relays.get());
  }
  wipe_relay_keys(relay_list);

  bool finished = false;
  // Without a socket or client the job ends at once: done, not ok, reason no answer.
  if (!client) {
    wipe_string(req.secret);
    r.done = true;
    vlog("pair: cannot open a socket");
  } else {
    for (const Candidate &c : req.candidates) tesk_client_add_candidate(client, &c.endpoint, c.cls);
    std::shared_ptr<ConnLink::Resolver> names;
    if (!req.host_names.empty()) {
      names = std::make_shared<ConnLink::Resolver>();
      names->client = client;
      for (const std::string &name : req.host_names) start_name_resolver(names, name, kPairDefaultPort, "pair");
    }
    vlog("pair: pairing (%zu address(es)%s)", req.candidates.size() + req.host_names.size(),
         req.key_code.empty() ? "" : ", by key code");
    tesk_client_pair(client, req.secret.c_str(), 0);
    wipe_string(req.secret);

    const uint64_t t0 = tesk_now_us();
    uint64_t delay = 0;
    uint8_t buf[kDatagramBytes];
    uint8_t out[kDatagramBytes];
    // Draining stops at the first paired or failed event, and finished then stops the loop.
    auto handle_events = [&] {
      tesk_event ev;
      while (!finished && tesk_client_poll_event(client, &ev)) {
        if (ev.type == TESK_EV_PAIRED) {
          r.ok = true;
          r.kind = ev.kind;
          memcpy(r.host.key, ev.key, 32);
          memcpy(r.host.name, ev.name, sizeof r.host.name);
          r.host.name[sizeof r.host.name - 1] = 0;
          r.host.added = r.host.last_connected = tesk_unix_time();
          const int cls = tesk_addr_path_class(&ev.endpoint);
          if (paired_via_relay(client, ev.endpoint, *relays)) {
            // When relayed, the event's endpoint is not stored as the host's LAN or direct
            // address; only lan_id is kept, for a LAN-class endpoint.
            if (cls == TESK_PATH_LAN && req.lan_id != 0) r.host.lan_id = req.lan_id;
          } else if (cls == TESK_PATH_LAN) {
            r.host.lan = ev.endpoint;
            if (req.lan_id != 0) r.host.lan_id = req.lan_id;
          } else if (cls == TESK_PATH_DIRECT) {
            r.host.direct = ev.endpoint;
          }
          char code[10];
          tesk_key_code(code, r.host.key);
          vlog("pair: paired with \"%s\" (%s) via %s", log_clean(r.host.name).c_str(), code,
               addr_string(ev.endpoint, true).c_str());
          finished = true;
        } else if (ev.type == TESK_EV_PAIR_FAILED) {
          r.ok = false;
          r.reason = ev.reason;
          r.kind = ev.kind;
          vlog("pair: failed (status %d, kind %d)", ev.reason, ev.kind);
          finished = true;
        }
      }
    };
    while (!cancel_ && tesk_now_us() - t0 < kPairTimeLimitUs) {
      // The wait is the tick's delay rounded up to whole ms, capped at kPairPollMs: a delay of
      // 1200 µs gives 2 ms, 0 gives a poll without waiting (as on the first pass).
      const int wait_ms = int(std::min<uint64_t>(kPairPollMs, (delay + 999) / 1000));
      if (wait_override_) wait_override_(wait_ms);
      else tesk_udp_wait(&sock, 1, wait_ms);
      for (int i = 0; i < kReadsPerPass; ++i) {
        tesk_rv_endpoint from{};
        const int n = tesk_udp_recv(sock, buf, sizeof buf, &from);
        if (n < 0) break;
        // A datagram without a sender family is dropped before it reaches the client.
        if (from.family == 0) continue;
        size_t out_len = 0;
        tesk_recv_info info{};
        tesk_client_receive(client, buf, size_t(n), &from, out, sizeof out, &out_len, &info);
      }
      handle_events();
      // The tick runs only while unfinished, and its events are handled in the same pass.
      if (!finished) {
        delay = tesk_client_tick(client);
        handle_events();
      }
      if (finished) break;
    }
    // A job cancelled before any answer leaves done false; a time-out without cancel counts as
    // done.
    r.done = finished || !cancel_;
    if (names) {
      // The name resolvers' client pointer is cleared under their mutex before the client is
      // destroyed below.
      std::lock_guard<std::mutex> lock(names->mutex);
      names->client = nullptr;
    }
    // The relay resolver is stopped before destroy because report passes the client to
    // tesk_client_server_resolved.
    tesk_resolver_stop(relay_resolver);
    tesk_client_session_close(client, 0);
    tesk_client_destroy(client);
  }
  if (sock != TESK_INVALID_SOCKET) tesk_udp_close(sock);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = r;
  }
  // running_ drops before the message is posted; a cancelled job posts nothing.
  running_ = false;
  if (mailbox && !cancel_) mailbox->post(message, 0, 0);
}
