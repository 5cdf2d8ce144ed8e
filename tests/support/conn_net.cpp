// The in-memory network on the fake clock, and the client and host nodes on it.
#include "support/conn_net.h"

#include <cstdlib>

#include <algorithm>
#include <cstring>

namespace zz_test {

// Aborts when the text does not parse, so a bad address in a test fails loudly instead of yielding
// a zeroed endpoint.
tesk_rv_endpoint endpoint(const char *text) {
  tesk_rv_endpoint ep{};
  if (tesk_addr_parse(&ep, text, 9876) != 0) std::abort();  // a fault in the test itself
  return ep;
}

std::string endpoint_text(const tesk_rv_endpoint &ep) {
  char buf[64];
  tesk_addr_format(buf, sizeof buf, &ep);
  return buf;
}

tesk_keypair make_keypair() {
  tesk_keypair kp{};
  tesk_keypair_generate(&kp);
  return kp;
}

ConnNet::ConnNet(FakeClock &clock, uint64_t seed) : clock_(clock), rng_(seed) {}

// Ids are indices into nodes_ and are never reused; due is set to now so the next run_until ticks
// the node at once.
int ConnNet::add(NetNode *node) {
  node->id = int(nodes_.size());
  node->due = clock_.now();
  nodes_.push_back(node);
  return node->id;
}

// The slot is nulled, not erased, so the other nodes keep their ids; its links get -1 at both
// ends, and datagrams already queued for it are skipped at delivery.
void ConnNet::remove(int node) {
  if (node < 0 || size_t(node) >= nodes_.size()) return;
  nodes_[size_t(node)] = nullptr;
  for (auto &l : links_)
    if (l.a == node || l.b == node) l.a = l.b = -1;
}

// Returns the index that set_up and set_delay take; a new link starts up, with delay -1, which
// means faults.delay_us.
int ConnNet::link(int a, const tesk_rv_endpoint &a_addr, int b, const tesk_rv_endpoint &b_addr) {
  links_.push_back({a, b, a_addr, b_addr, true, -1});
  return int(links_.size()) - 1;
}

// at() throws on an index link never returned.
void ConnNet::set_up(int link, bool up) { links_.at(size_t(link)).up = up; }

void ConnNet::set_delay(int link, uint64_t us) { links_.at(size_t(link)).delay_us = int64_t(us); }

void ConnNet::enqueue(Datagram d, uint64_t delay) {
  // A zero delay becomes 1 us, so nothing arrives at the instant it was sent; seq lets Later pop
  // datagrams due at the same time in the order they were enqueued.
  d.at = clock_.now() + (delay ? delay : 1);
  d.seq = ++seq_;
  queue_.push(std::move(d));
}

void ConnNet::send(int from_node, const tesk_rv_endpoint &to, const uint8_t *data, size_t len) {
  ++sent;
  Datagram d;
  d.from_node = from_node;
  d.to = to;
  d.data.assign(data, data + len);
  const Link *route = nullptr;
  // The first link joining from_node to the address wins, in either direction; it also fixes the
  // receiver and the source address the receiver sees.
  for (const auto &l : links_) {
    if (l.a == from_node && tesk_rv_endpoint_equal(&l.b_addr, &to)) {
      route = &l;
      d.to_node = l.b;
      d.from = l.a_addr;
      break;
    }
    if (l.b == from_node && tesk_rv_endpoint_equal(&l.a_addr, &to)) {
      route = &l;
      d.to_node = l.a;
      d.from = l.b_addr;
      break;
    }
  }
  // The tap sees even unrouted datagrams, whose to_node is -1; swallowing one does not count it as
  // dropped.
  if (tap && !tap(d)) return;
  if (!route || !route->up) {
    ++dropped;
    return;
  }
  std::uniform_real_distribution<double> p(0.0, 1.0);
  // Every draw comes from rng_, so a given seed gives the same losses, duplicates and jitter on
  // every run.
  if (p(rng_) < faults.loss) {
    ++dropped;
    return;
  }
  // Each copy draws its own jitter: with delay 1000 and jitter_us 500, a copy arrives 1000 to 1500
  // us later, so the two copies, or later datagrams, can overtake each other.
  int copies = p(rng_) < faults.duplicate ? 2 : 1;
  for (int i = 0; i < copies; ++i) {
    uint64_t jitter = faults.jitter_us ? rng_() % (faults.jitter_us + 1) : 0;
    // A link's own delay (0 or more) replaces faults.delay_us.
    uint64_t delay = route->delay_us >= 0 ? uint64_t(route->delay_us) : faults.delay_us;
    enqueue(d, delay + jitter);
  }
}

void ConnNet::inject(int to_node, const tesk_rv_endpoint &from, const std::vector<uint8_t> &data) {
  Datagram d;
  d.to_node = to_node;
  d.from = from;
  d.data = data;
  // Injected datagrams skip routing, tap and faults, and are due 1 us from now.
  enqueue(std::move(d), 1);
}

bool ConnNet::run_until(const std::function<bool()> &done, uint64_t max_ms) {
  // max_ms is turned into microseconds: 50 ms gives a deadline 50000 us ahead.
  const uint64_t end = clock_.now() + max_ms * 1000;
  for (;;) {
    if (done()) return true;
    // end + 1 stands for nothing due inside the window; any queued datagram or node due at or
    // before end lowers it.
    uint64_t next = end + 1;
    if (!queue_.empty()) next = std::min(next, queue_.top().at);
    for (auto *n : nodes_)
      if (n) next = std::min(next, n->due);
    // Nothing is due before the deadline, so the clock jumps to end and done() gets one last
    // check.
    if (next > end) {
      if (end > clock_.now()) clock_.advance_us(end - clock_.now());
      return done();
    }
    // The clock jumps straight to the next event; time in between is never stepped through.
    if (next > clock_.now()) clock_.advance_us(next - clock_.now());
    const uint64_t now = clock_.now();
    std::vector<bool> received(nodes_.size(), false);
    // Every datagram due at or before now is delivered, in (at, seq) order, before any node is
    // ticked.
    while (!queue_.empty() && queue_.top().at <= now) {
      Datagram d = queue_.top();
      queue_.pop();
      // Datagrams for a removed or unknown node are dropped here without being counted.
      if (d.to_node < 0 || size_t(d.to_node) >= nodes_.size() || !nodes_[size_t(d.to_node)]) continue;
      nodes_[size_t(d.to_node)]->deliver(d.data.data(), d.data.size(), d.from);
      received[size_t(d.to_node)] = true;
    }
    // Owners service their object after every batch they received, and when it is due.
    for (size_t i = 0; i < nodes_.size(); ++i)
      if (nodes_[i] && (received[i] || nodes_[i]->due <= now)) nodes_[i]->due = now + nodes_[i]->tick();
  }
}

namespace {

// The size of the buffer deliver opens into and of the one sealed seals into.
constexpr size_t kDatagramMax = 2048;  // what a node receives or seals at most

// The packet is max(len, 8) bytes: an 8-byte header (magic, version, type, then zeros) and fill in
// every byte after it.
std::vector<uint8_t> plain_packet(uint8_t type, size_t len, uint8_t fill) {
  std::vector<uint8_t> p(len < 8 ? 8 : len, fill);
  p[0] = TESK_MAGIC;
  p[1] = TESK_VERSION_PLAIN;
  p[2] = type;
  p[3] = 0;
  memset(p.data() + 4, 0, 4);
  return p;
}

// The library's calls for each kind of object.
template <class Obj>
struct Calls;
// Maps each object type to its library calls, so ConnNode's members are written once for both.
template <>
struct Calls<tesk_client> {
  static constexpr auto receive = tesk_client_receive;
  static constexpr auto seal = tesk_client_seal;
  static constexpr auto tick = tesk_client_tick;
  static constexpr auto poll_event = tesk_client_poll_event;
  static constexpr auto destroy = tesk_client_destroy;
};
template <>
struct Calls<tesk_host> {
  static constexpr auto receive = tesk_host_receive;
  static constexpr auto seal = tesk_host_seal;
  static constexpr auto tick = tesk_host_tick;
  static constexpr auto poll_event = tesk_host_poll_event;
  static constexpr auto destroy = tesk_host_destroy;
};

}  // namespace

template <class Obj>
ConnNode<Obj>::~ConnNode() {
  // Leaving the network before destroy means anything the object sends while being destroyed finds
  // no link and counts as dropped.
  net_.remove(id);
  Calls<Obj>::destroy(obj);
}

template <class Obj>
template <class Config>
void ConnNode<Obj>::fill_config(Config &cfg, const char *name) {
  cfg.identity = identity;
  cfg.name = name;
  // The user pointer leads back to the node, whose id tells the network where the datagram came
  // from.
  cfg.send = [](void *user, const tesk_rv_endpoint *to, const uint8_t *data, size_t len) {
    auto *self = static_cast<ConnNode *>(user);
    self->net_.send(self->id, *to, data, len);
  };
  cfg.log = [](void *user, const char *line) { static_cast<ConnNode *>(user)->log.emplace_back(line); };
  cfg.user = this;
}

template <class Obj>
void ConnNode<Obj>::attach(Obj *made) {
  // The node gets its id and joins the network only here, after the object is made.
  obj = made;
  net_.add(this);
}

template <class Obj>
void ConnNode<Obj>::drain_events() {
  tesk_event ev;
  while (Calls<Obj>::poll_event(obj, &ev)) events.push_back(ev);
}

template <class Obj>
void ConnNode<Obj>::deliver(const uint8_t *data, size_t len, const tesk_rv_endpoint &from) {
  uint8_t out[kDatagramMax];
  size_t n = 0;
  tesk_recv_info info{};
  // Only a result of 1 records an opened packet, with the first n bytes of out; any other result
  // just drains events.
  if (Calls<Obj>::receive(obj, data, len, &from, out, sizeof out, &n, &info) == 1)
    received.push_back({info.session_id, std::vector<uint8_t>(out, out + n), info.first, info.path_kind});
  // Events are drained after each receive and each tick, so events keeps the order the object
  // reported them.
  drain_events();
}

template <class Obj>
uint64_t ConnNode<Obj>::tick() {
  uint64_t wait = Calls<Obj>::tick(obj);
  drain_events();
  return wait;
}

template <class Obj>
std::vector<uint8_t> ConnNode<Obj>::sealed(uint32_t session, uint8_t type, size_t len, uint8_t fill,
                                           tesk_rv_endpoint *to) {
  const std::vector<uint8_t> plain = plain_packet(type, len, fill);
  std::vector<uint8_t> out(kDatagramMax);
  // seal's return value is the sealed length; 0 leaves out empty, which send_app treats as
  // refused.
  out.resize(Calls<Obj>::seal(obj, session, plain.data(), plain.size(), out.data(), out.size(), to));
  return out;
}

template <class Obj>
bool ConnNode<Obj>::send_app(uint32_t session, uint8_t type, size_t len, uint8_t fill) {
  tesk_rv_endpoint to{};
  const std::vector<uint8_t> out = sealed(session, type, len, fill, &to);
  if (out.empty()) return false;
  net_.send(id, to, out.data(), out.size());
  return true;
}

template <class Obj>
int ConnNode<Obj>::count(int type) const {
  // Counts every event of the type since the node was made; events is never cleared here.
  return int(std::count_if(events.begin(), events.end(), [type](const tesk_event &e) { return e.type == type; }));
}

template <class Obj>
const tesk_event *ConnNode<Obj>::last(int type) const {
  // Searching from the back gives the most recent event of the type; the pointer goes stale once
  // events grows.
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (it->type == type) return &*it;
  return nullptr;
}

// Explicit instantiations for the extern declarations in the header, so other files can use these
// members.
template class ConnNode<tesk_client>;
template class ConnNode<tesk_host>;

ClientNode::ClientNode(ConnNet &net, const tesk_keypair &id, const uint8_t host_key[32],
                       const std::function<void(tesk_client_config &)> &adjust)
    : ConnNode(net, id) {
  tesk_client_config cfg{};
  fill_config(cfg, "viewer");
  // Without a host key, has_host_key stays 0 from the zeroed config.
  if (host_key) {
    cfg.has_host_key = 1;
    memcpy(cfg.host_key, host_key, 32);
  }
  // Set before adjust runs, so a test can change the relay mode.
  cfg.relay_mode = TESK_RELAY_NO_SERVERS;
  if (adjust) adjust(cfg);
  attach(tesk_client_create(&cfg));
}

HostNode::HostNode(ConnNet &net, const tesk_keypair &id, const std::vector<tesk_keypair> &authorized,
                   const std::function<void(tesk_host_config &)> &adjust, const char *password_record)
    : ConnNode(net, id) {
  tesk_host_config cfg{};
  fill_config(cfg, "host");
  // adjust sees only the config; the authorized list is built after it and passed to create
  // separately.
  if (adjust) adjust(cfg);
  auto list = std::make_unique<tesk_client_list>();
  memset(list.get(), 0, sizeof *list);
  for (const auto &kp : authorized) {
    // count is bumped before snprintf runs, so the first entry is named "device 1".
    auto &e = list->entries[list->count++];
    memcpy(e.key, kp.public_key, 32);
    snprintf(e.name, sizeof e.name, "device %d", list->count);
  }
  // The list is owned here and freed when the constructor returns.
  attach(tesk_host_create(&cfg, list.get(), password_record));
}

}  // namespace zz_test
