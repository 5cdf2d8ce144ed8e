// An in-memory network for connection objects on the fake clock: queued
// delivery (never re-entrant), with loss, duplication, delay and reordering
// knobs, links that can be cut, and a tap that sees every datagram.
#pragma once

#include <tesk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "support/fakes.h"

namespace zz_test {

tesk_rv_endpoint endpoint(const char *text);
std::string endpoint_text(const tesk_rv_endpoint &ep);

class ConnNet;

// Something that receives datagrams and is ticked: a client or host object.
class NetNode {
 public:
  virtual ~NetNode() = default;
  virtual void deliver(const uint8_t *data, size_t len, const tesk_rv_endpoint &from) = 0;
  // Runs the object's timers; returns microseconds until it wants the next tick.
  virtual uint64_t tick() = 0;
  int id = -1;
  uint64_t due = 0;
};

struct Datagram {
  uint64_t at = 0;
  uint64_t seq = 0;
  int from_node = -1;
  int to_node = -1;
  tesk_rv_endpoint from{};  // as the receiver sees it
  tesk_rv_endpoint to{};    // as the sender addressed it
  std::vector<uint8_t> data;
};

class ConnNet {
 public:
  explicit ConnNet(FakeClock &clock, uint64_t seed = 7);

  // Applied to every datagram that finds a link.
  struct Faults {
    double loss = 0;         // probability a datagram is lost
    double duplicate = 0;    // probability it arrives twice
    uint64_t delay_us = 1000;
    uint64_t jitter_us = 0;  // extra random delay, which reorders datagrams
  } faults;

  // Every datagram, before faults; return false to swallow it (the test may keep it).
  std::function<bool(const Datagram &)> tap;

  int add(NetNode *node);
  // Forgets a node and its links (called when it is destroyed).
  void remove(int node);
  // A path between two nodes: a datagram node a sends to b_addr arrives at b
  // from a_addr, and the other way round.
  int link(int a, const tesk_rv_endpoint &a_addr, int b, const tesk_rv_endpoint &b_addr);
  void set_up(int link, bool up);
  // One-way delay of one link in place of faults.delay_us.
  void set_delay(int link, uint64_t us);

  // Called by the nodes' send callbacks.
  void send(int from_node, const tesk_rv_endpoint &to, const uint8_t *data, size_t len);
  // Delivers a datagram now-ish, bypassing tap and faults (replays, held packets).
  void inject(int to_node, const tesk_rv_endpoint &from, const std::vector<uint8_t> &data);

  // Advances the clock through deliveries and ticks until done() or the time is up.
  bool run_until(const std::function<bool()> &done, uint64_t max_ms);
  void run_for_ms(uint64_t ms) { run_until([] { return false; }, ms); }

  uint64_t now() const { return clock_.now(); }
  uint64_t sent = 0;
  uint64_t dropped = 0;

 private:
  struct Link {
    int a, b;
    tesk_rv_endpoint a_addr, b_addr;
    bool up;
    int64_t delay_us;  // -1: faults.delay_us
  };
  struct Later {
    bool operator()(const Datagram &x, const Datagram &y) const {
      return x.at != y.at ? x.at > y.at : x.seq > y.seq;
    }
  };
  void enqueue(Datagram d, uint64_t delay);

  FakeClock &clock_;
  std::mt19937_64 rng_;
  std::vector<NetNode *> nodes_;
  std::vector<Link> links_;
  std::priority_queue<Datagram, std::vector<Datagram>, Later> queue_;
  uint64_t seq_ = 0;
};

struct AppPacket {
  uint32_t session;
  std::vector<uint8_t> data;  // the opened plain packet
  int32_t first;
  int32_t path_kind;
};

// What a client node and a host node share: the library object, what it
// reported, and the calls that differ only in the object they go to.
template <class Obj>
class ConnNode : public NetNode {
 public:
  ~ConnNode() override;

  void deliver(const uint8_t *data, size_t len, const tesk_rv_endpoint &from) override;
  uint64_t tick() override;

  // An application packet of the given type and size, len bytes of fill after
  // its header, sealed on session; empty when the object refused to seal it.
  std::vector<uint8_t> sealed(uint32_t session, uint8_t type, size_t len, uint8_t fill = 0,
                              tesk_rv_endpoint *to = nullptr);
  // Seals an application packet of the given type and size and sends it: true when it left.
  bool send_app(uint32_t session, uint8_t type, size_t len, uint8_t fill = 0);
  int count(int event_type) const;
  const tesk_event *last(int event_type) const;

  Obj *obj = nullptr;
  std::vector<tesk_event> events;
  std::vector<AppPacket> received;
  std::vector<std::string> log;
  tesk_keypair identity{};

 protected:
  ConnNode(ConnNet &net, const tesk_keypair &id) : identity(id), net_(net) {}
  // Sets what every config of a node holds: identity, name, send and log callbacks.
  template <class Config>
  void fill_config(Config &cfg, const char *name);
  // Takes the made object and joins the network.
  void attach(Obj *made);

  ConnNet &net_;

 private:
  void drain_events();
};

class ClientNode : public ConnNode<tesk_client> {
 public:
  // The config is filled with the identity, the host key and the callbacks;
  // adjust lets a test change anything else before the object is created.
  ClientNode(ConnNet &net, const tesk_keypair &identity, const uint8_t host_key[32],
             const std::function<void(tesk_client_config &)> &adjust = nullptr);
};

class HostNode : public ConnNode<tesk_host> {
 public:
  HostNode(ConnNet &net, const tesk_keypair &identity, const std::vector<tesk_keypair> &authorized,
           const std::function<void(tesk_host_config &)> &adjust = nullptr, const char *password_record = nullptr);
};

extern template class ConnNode<tesk_client>;
extern template class ConnNode<tesk_host>;

tesk_keypair make_keypair();

}  // namespace zz_test
