#include "support/conn_net.h"

#include <cstdlib>

#include <algorithm>
#include <cstring>

namespace zz_test {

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

int ConnNet::add(NetNode *node) {
  node->id = int(nodes_.size());
  node->due = clock_.now();
  nodes_.push_back(node);
  return node->id;
}

void ConnNet::remove(int node) {
  if (node < 0 || size_t(node) >= nodes_.size()) return;
  nodes_[size_t(node)] = nullptr;
  for (auto &l : links_)
    if (l.a == node || l.b == node) l.a = l.b = -1;
}

int ConnNet::link(int a, const tesk_rv_endpoint &a_addr, int b, const tesk_rv_endpoint &b_addr) {
  links_.push_back({a, b, a_addr, b_addr, true, -1});
  return int(links_.size()) - 1;
}

void ConnNet::set_up(int link, bool up) { links_.at(size_t(link)).up = up; }

void ConnNet::set_delay(int link, uint64_t us) { links_.at(size_t(link)).delay_us = int64_t(us); }

void ConnNet::enqueue(Datagram d, uint64_t delay) {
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
  if (tap && !tap(d)) return;
  if (!route || !route->up) {
    ++dropped;
    return;
  }
  std::uniform_real_distribution<double> p(0.0, 1.0);
  if (p(rng_) < faults.loss) {
    ++dropped;
    return;
  }
  int copies = p(rng_) < faults.duplicate ? 2 : 1;
  for (int i = 0; i < copies; ++i) {
    uint64_t jitter = faults.jitter_us ? rng_() % (faults.jitter_us + 1) : 0;
    uint64_t delay = route->delay_us >= 0 ? uint64_t(route->delay_us) : faults.delay_us;
    enqueue(d, delay + jitter);
  }
}

void ConnNet::inject(int to_node, const tesk_rv_endpoint &from, const std::vector<uint8_t> &data) {
  Datagram d;
  d.to_node = to_node;
  d.from = from;
  d.data = data;
  enqueue(std::move(d), 1);
}

bool ConnNet::run_until(const std::function<bool()> &done, uint64_t max_ms) {
  const uint64_t end = clock_.now() + max_ms * 1000;
  for (;;) {
    if (done()) return true;
    uint64_t next = end + 1;
    if (!queue_.empty()) next = std::min(next, queue_.top().at);
    for (auto *n : nodes_)
      if (n) next = std::min(next, n->due);
    if (next > end) {
      if (end > clock_.now()) clock_.advance_us(end - clock_.now());
      return done();
    }
    if (next > clock_.now()) clock_.advance_us(next - clock_.now());
    const uint64_t now = clock_.now();
    std::vector<bool> received(nodes_.size(), false);
    while (!queue_.empty() && queue_.top().at <= now) {
      Datagram d = queue_.top();
      queue_.pop();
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

template <typename Obj>
int count_events(const std::vector<tesk_event> &events, int type) {
  return int(std::count_if(events.begin(), events.end(), [type](const tesk_event &e) { return e.type == type; }));
}

const tesk_event *last_event(const std::vector<tesk_event> &events, int type) {
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (it->type == type) return &*it;
  return nullptr;
}

std::vector<uint8_t> plain_packet(uint8_t type, size_t len, uint8_t fill) {
  std::vector<uint8_t> p(len < 8 ? 8 : len, fill);
  p[0] = TESK_MAGIC;
  p[1] = TESK_VERSION_PLAIN;
  p[2] = type;
  p[3] = 0;
  memset(p.data() + 4, 0, 4);
  return p;
}

}  // namespace

ClientNode::ClientNode(ConnNet &net, const tesk_keypair &id, const uint8_t host_key[32],
                       const std::function<void(tesk_client_config &)> &adjust)
    : identity(id), net_(net) {
  tesk_client_config cfg{};
  cfg.identity = id;
  cfg.name = "viewer";
  cfg.send = [](void *user, const tesk_rv_endpoint *to, const uint8_t *data, size_t len) {
    auto *self = static_cast<ClientNode *>(user);
    self->net_.send(self->id, *to, data, len);
  };
  cfg.log = [](void *user, const char *line) { static_cast<ClientNode *>(user)->log.emplace_back(line); };
  cfg.user = this;
  if (host_key) {
    cfg.has_host_key = 1;
    memcpy(cfg.host_key, host_key, 32);
  }
  cfg.relay_mode = TESK_RELAY_NO_SERVERS;
  if (adjust) adjust(cfg);
  obj = tesk_client_create(&cfg);
  net_.add(this);
}

ClientNode::~ClientNode() {
  net_.remove(id);
  tesk_client_destroy(obj);
}

void ClientNode::drain_events() {
  tesk_event ev;
  while (tesk_client_poll_event(obj, &ev)) events.push_back(ev);
}

void ClientNode::deliver(const uint8_t *data, size_t len, const tesk_rv_endpoint &from) {
  uint8_t out[2048];
  size_t n = 0;
  tesk_recv_info info{};
  if (tesk_client_receive(obj, data, len, &from, out, sizeof out, &n, &info) == 1)
    received.push_back({info.session_id, std::vector<uint8_t>(out, out + n), info.first, info.path_kind});
  drain_events();
}

uint64_t ClientNode::tick() {
  uint64_t wait = tesk_client_tick(obj);
  drain_events();
  return wait;
}

bool ClientNode::send_app(uint32_t session, uint8_t type, size_t len, uint8_t fill) {
  std::vector<uint8_t> plain = plain_packet(type, len, fill);
  uint8_t out[2048];
  tesk_rv_endpoint to{};
  size_t n = tesk_client_seal(obj, session, plain.data(), plain.size(), out, sizeof out, &to);
  if (n == 0) return false;
  net_.send(id, to, out, n);
  return true;
}

int ClientNode::count(int type) const { return count_events<tesk_client>(events, type); }
const tesk_event *ClientNode::last(int type) const { return last_event(events, type); }

HostNode::HostNode(ConnNet &net, const tesk_keypair &id, const std::vector<tesk_keypair> &authorized,
                   const std::function<void(tesk_host_config &)> &adjust, const char *password_record)
    : identity(id), net_(net) {
  tesk_host_config cfg{};
  cfg.identity = id;
  cfg.name = "host";
  cfg.send = [](void *user, const tesk_rv_endpoint *to, const uint8_t *data, size_t len) {
    auto *self = static_cast<HostNode *>(user);
    self->net_.send(self->id, *to, data, len);
  };
  cfg.log = [](void *user, const char *line) { static_cast<HostNode *>(user)->log.emplace_back(line); };
  cfg.user = this;
  if (adjust) adjust(cfg);
  auto list = std::make_unique<tesk_client_list>();
  memset(list.get(), 0, sizeof *list);
  for (const auto &kp : authorized) {
    auto &e = list->entries[list->count++];
    memcpy(e.key, kp.public_key, 32);
    snprintf(e.name, sizeof e.name, "device %d", list->count);
  }
  obj = tesk_host_create(&cfg, list.get(), password_record);
  net_.add(this);
}

HostNode::~HostNode() {
  net_.remove(id);
  tesk_host_destroy(obj);
}

void HostNode::drain_events() {
  tesk_event ev;
  while (tesk_host_poll_event(obj, &ev)) events.push_back(ev);
}

void HostNode::deliver(const uint8_t *data, size_t len, const tesk_rv_endpoint &from) {
  uint8_t out[2048];
  size_t n = 0;
  tesk_recv_info info{};
  if (tesk_host_receive(obj, data, len, &from, out, sizeof out, &n, &info) == 1)
    received.push_back({info.session_id, std::vector<uint8_t>(out, out + n), info.first, info.path_kind});
  drain_events();
}

uint64_t HostNode::tick() {
  uint64_t wait = tesk_host_tick(obj);
  drain_events();
  return wait;
}

bool HostNode::send_app(uint32_t session, uint8_t type, size_t len, uint8_t fill) {
  std::vector<uint8_t> plain = plain_packet(type, len, fill);
  uint8_t out[2048];
  tesk_rv_endpoint to{};
  size_t n = tesk_host_seal(obj, session, plain.data(), plain.size(), out, sizeof out, &to);
  if (n == 0) return false;
  net_.send(id, to, out, n);
  return true;
}

int HostNode::count(int type) const { return count_events<tesk_host>(events, type); }
const tesk_event *HostNode::last(int type) const { return last_event(events, type); }

}  // namespace zz_test
