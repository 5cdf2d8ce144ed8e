// A host, a viewer and the test relay on the in-memory network. Both objects
// reach the relay; a direct link between their public endpoints stands for a
// punched hole and can be cut. Every datagram is recorded for inspection.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/conn_net.h"
#include "support/fakes.h"
#include "support/test_relay.h"

namespace zz_test {

class RelayNode : public NetNode {
 public:
  RelayNode(ConnNet &net, const TestRelay::Config &cfg)
      : relay(cfg, [this](const tesk_rv_endpoint &, const tesk_rv_endpoint &to, const uint8_t *d, size_t n) {
          net_.send(id, to, d, n);
        }),
        net_(net) {
    net_.add(this);
  }
  ~RelayNode() override { net_.remove(id); }
  void deliver(const uint8_t *data, size_t len, const tesk_rv_endpoint &from) override {
    relay.handle(from, data, len);
  }
  uint64_t tick() override { return relay.tick(); }

  TestRelay relay;

 private:
  ConnNet &net_;
};

class RelayFixture : public ::testing::Test {
 protected:
  FakeClock clock;
  FakeRandom random{42};
  ConnNet net{clock};
  tesk_keypair host_id = make_keypair();
  tesk_keypair viewer_id = make_keypair();
  const std::string network_key = "relay-network-key";

  const tesk_rv_endpoint relay_ep = endpoint("198.18.0.1:9877");
  const tesk_rv_endpoint host_lan = endpoint("192.168.1.10:9876");
  const tesk_rv_endpoint host_public = endpoint("203.0.113.5:9876");
  const tesk_rv_endpoint viewer_public = endpoint("198.51.100.7:40000");
  const tesk_rv_endpoint viewer_lan = endpoint("10.0.0.20:40000");

  std::unique_ptr<RelayNode> relay;
  std::unique_ptr<HostNode> host;
  std::unique_ptr<ClientNode> viewer;
  int host_relay_link = -1;
  int viewer_relay_link = -1;
  int direct_link = -1;

  struct Seen {
    int from_node;
    tesk_rv_endpoint to;
    std::vector<uint8_t> data;
    uint8_t type() const { return data.size() > 2 ? data[2] : 0; }
  };
  std::vector<Seen> seen;

  void SetUp() override {
    TestRelay::Config cfg;
    cfg.self = relay_ep;
    cfg.network_key = network_key;
    relay = std::make_unique<RelayNode>(net, cfg);
    net.tap = [this](const Datagram &d) {
      seen.push_back({d.from_node, d.to, d.data});
      return true;
    };
  }

  tesk_relay_config relays(const std::string &key) const {
    tesk_relay_config rc{};
    EXPECT_EQ(tesk_relay_server_set(&rc.servers[0], "198.18.0.1", 9877,
                                    reinterpret_cast<const uint8_t *>(key.data()), key.size()),
              0);
    rc.count = 1;
    return rc;
  }

  // Node: HostNode or a test's own kind of it.
  template <class Node = HostNode>
  void make_host(const std::function<void(tesk_host_config &)> &adjust = nullptr) {
    host = std::make_unique<Node>(net, host_id, std::vector<tesk_keypair>{viewer_id},
                                  [&](tesk_host_config &c) {
                                    c.relays = relays(network_key);
                                    c.lan_count = 1;
                                    c.lan[0] = host_lan;
                                    if (adjust) adjust(c);
                                  });
    host_relay_link = net.link(host->id, host_public, relay->id, relay_ep);
  }

  // A viewer that knows the host's key (or, with by_code, only its key code).
  // Node: ClientNode or a test's own kind of it.
  template <class Node = ClientNode>
  void make_viewer(int relay_mode = TESK_RELAY_ALLOWED, bool by_code = false,
                   const std::function<void(tesk_client_config &)> &adjust = nullptr) {
    char code[10];
    tesk_key_code(code, host_id.public_key);
    viewer = std::make_unique<Node>(net, viewer_id, by_code ? nullptr : host_id.public_key,
                                    [&](tesk_client_config &c) {
                                      c.relays = relays(network_key);
                                      c.relay_mode = relay_mode;
                                      c.lan_count = 1;
                                      c.lan[0] = viewer_lan;
                                      if (by_code) {
                                        c.device_code = code;
                                        c.allow_approval = 1;
                                      }
                                      if (adjust) adjust(c);
                                    });
    viewer_relay_link = net.link(viewer->id, viewer_public, relay->id, relay_ep);
    direct_link = net.link(viewer->id, viewer_public, host->id, host_public);
  }

  // The host registered and the viewer's session up over the relay: the
  // direct link between them is cut.
  template <class Host = HostNode, class Viewer = ClientNode>
  void connect_over_relay() {
    make_host<Host>();
    ASSERT_TRUE(registered());
    make_viewer<Viewer>();
    net.set_up(direct_link, false);
    ASSERT_EQ(tesk_client_connect(viewer->obj), 0);
    ASSERT_TRUE(session_up());
  }

  // The viewer's lookups that open with the relay's key, in the order sent;
  // *failed (when given) counts those that do not.
  std::vector<tesk_rv_msg> viewer_looks(size_t *failed = nullptr) const {
    std::vector<tesk_rv_msg> out;
    for (const auto &s : seen) {
      if (s.from_node != viewer->id || s.type() != TESK_PKT_RV_LOOK) continue;
      tesk_rv_msg look;
      if (tesk_rv_decode(s.data.data(), s.data.size(), relay->relay.net_key(), &look) == 0) out.push_back(look);
      else if (failed) ++*failed;
    }
    return out;
  }

  bool registered(uint64_t max_ms = 5000) {
    return net.run_until([&] { return host->count(TESK_EV_REGISTERED) >= 1; }, max_ms);
  }

  bool session_up(uint64_t max_ms = 5000) {
    return net.run_until([&] { return viewer->count(TESK_EV_SESSION_UP) >= 1; }, max_ms);
  }

  uint32_t session() const {
    const tesk_event *ev = viewer->last(TESK_EV_SESSION_UP);
    return ev ? ev->session_id : 0;
  }

  tesk_client_status status() {
    tesk_client_status st;
    tesk_client_status_get(viewer->obj, &st);
    return st;
  }

  uint8_t host_key_id[16];
  const uint8_t *key_id() {
    tesk_key_id(host_key_id, host_id.public_key);
    return host_key_id;
  }

  // Datagrams a node sent of one type (optionally to one endpoint), since index `from`.
  int sent_of(int node, uint8_t type, const tesk_rv_endpoint *to = nullptr, size_t from = 0) const {
    int n = 0;
    for (size_t i = from; i < seen.size(); ++i)
      if (seen[i].from_node == node && seen[i].type() == type && (!to || tesk_rv_endpoint_equal(&seen[i].to, to)))
        ++n;
    return n;
  }

  // The last relay message of a type that node received from the relay, decoded.
  bool last_from_relay(int to_node, uint8_t type, tesk_rv_msg *out) const {
    (void)to_node;
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      if (it->from_node == relay->id && it->type() == type)
        return tesk_rv_decode(it->data.data(), it->data.size(), relay->relay.net_key(), out) == 0;
    return false;
  }

  // A server message as the relay would send it, or forged with another key.
  std::vector<uint8_t> server_msg(const tesk_rv_msg &m, const std::string &key) const {
    uint8_t net_key[32];
    tesk_rv_net_key(net_key, key.data(), key.size());
    std::vector<uint8_t> out(512);
    out.resize(tesk_rv_encode(out.data(), out.size(), net_key, &m));
    return out;
  }

  bool has_path(const tesk_rv_endpoint &ep, int kind) {
    tesk_client_status st = status();
    for (int i = 0; i < st.path_count; ++i)
      if (st.paths[i].kind == kind && tesk_rv_endpoint_equal(&st.paths[i].endpoint, &ep)) return true;
    return false;
  }
};

}  // namespace zz_test
