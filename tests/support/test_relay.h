// A relay (rendezvous) server for tests: registration with challenge and
// proof, lookups by key id or key-code prefix, PEER notices, relay
// allocations with BIND/BOUND and forwarding between their two bound sides,
// and web-signalling relaying to and from hosts. It owns no socket: feed it
// datagrams with handle(), let it send through the callback, and call tick()
// when it asks (delayed datagrams, expiry). Times come from tesk_now_us(), so
// it runs on FakeClock as well as on the real clock. Not thread-safe.
#pragma once

#include <tesk.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace zz_test {

class TestRelay {
 public:
  // from is always the relay's own endpoint (Config::self).
  using SendFn = std::function<void(const tesk_rv_endpoint &from, const tesk_rv_endpoint &to,
                                    const uint8_t *data, size_t len)>;

  struct Config {
    tesk_rv_endpoint self{};  // where the relay is reached; BOUND names it
    std::string network_key;  // its net key authenticates every message
    bool has_identity = false;
    tesk_keypair identity{};   // generated when has_identity is false
    uint16_t interval_s = 20;  // refresh interval given in REGD
    uint64_t registration_ttl_us = 60'000'000;  // unrefreshed registrations are forgotten
    uint64_t allocation_ttl_us = 60'000'000;    // allocations without BIND or traffic too
    uint64_t seed = 1;                          // for the loss knob only
  };

  // Statuses this relay answers with.
  enum : uint8_t {
    kStatusOk = 0,
    kStatusNotRegistered = 1,  // lookup: no registered host matches
    kStatusBadProof = 2,       // registration: proof does not check; the host starts over
    kStatusNoAllocation = 3,   // BIND: unknown allocation or wrong token
    kStatusBadRequest = 4,     // BIND: role flag neither 0 nor 1
  };

  // Fault knobs for what the relay sends, keyed by the type it sends
  // (97..110) or kForwarded for relayed datagrams.
  static constexpr int kForwarded = 256;
  struct Fault {
    int drop = 0;           // drop the next n; -1 drops every one
    double loss = 0;        // probability of losing each one
    uint64_t delay_us = 0;  // held back this long (released by tick/handle)
    int duplicate = 0;      // extra copies sent
  };

  struct WebMessage {  // a whole text a host sent back
    uint8_t type;      // 108 answer, 109 candidate, 110 close
    uint32_t session;
    tesk_rv_endpoint from;
    std::string text;
  };

  struct Allocation {
    uint32_t id = 0;
    uint8_t token[16] = {};
    uint8_t punch_token[16] = {};
    uint8_t host_key[32] = {};
    bool bound[2] = {};           // [0] host side, [1] viewer side
    tesk_rv_endpoint side[2]{};   // where each side bound from
    uint64_t bound_at[2] = {};
    tesk_rv_endpoint viewer{};    // the looking-up viewer as seen
    tesk_rv_endpoint viewer_lan[TESK_RV_MAX_ENDPOINTS]{};
    int viewer_lan_count = 0;
    uint32_t request_id = 0;
    uint64_t created = 0;
    uint64_t last_activity = 0;
    uint64_t forwarded[2] = {};   // datagrams relayed from each side
  };

  TestRelay(const Config &config, SendFn send);
  ~TestRelay();
  TestRelay(const TestRelay &) = delete;
  TestRelay &operator=(const TestRelay &) = delete;

  // One datagram that reached the relay from `from`.
  void handle(const tesk_rv_endpoint &from, const uint8_t *data, size_t len);
  // Releases due delayed datagrams and forgets what expired; returns the
  // microseconds until it wants the next call (at most one second).
  uint64_t tick();

  // Faults.
  void set_fault(int type, const Fault &fault);
  void clear_faults();
  void set_silent(bool silent);  // ignores every datagram and sends nothing
  // Answers every REG (with ERR), LOOK (with ERR, or REPLY when answer_type
  // says so) or BIND (with BOUND) with this status instead of serving it.
  void force_status(uint8_t request_type, uint8_t status, uint8_t answer_type = 0);
  void clear_forced();
  bool forget_allocation(uint32_t id);  // false when it was not known
  void forget_allocations();

  // Web signalling as the browser side: sends the offer in fragments to the
  // host registered with that key id (false when none is), then candidates
  // or a close for a session it offered (false for an unknown session).
  bool web_offer(const uint8_t key_id[16], const tesk_rv_endpoint &browser, uint32_t session,
                 const std::string &text);
  bool web_send(uint8_t type, uint32_t session, const std::string &text);
  // What hosts sent back, in arrival order; taking empties it.
  std::vector<WebMessage> take_web();

  // Inspection.
  const uint8_t *public_key() const { return identity_.public_key; }
  const uint8_t *net_key() const { return net_key_; }
  const tesk_rv_endpoint &self() const { return config_.self; }
  bool is_registered(const uint8_t key_id[16]) const;
  // The endpoint a registered host is seen at; nullptr when not registered.
  const tesk_rv_endpoint *host_endpoint(const uint8_t key_id[16]) const;
  std::vector<Allocation> allocations() const;
  const Allocation *allocation(uint32_t id) const;

 private:
  using Key = std::array<uint8_t, 32>;
  struct Registration {
    Key key{};
    uint8_t key_id[16] = {};
    tesk_rv_endpoint observed{};
    tesk_rv_endpoint lan[TESK_RV_MAX_ENDPOINTS]{};
    int lan_count = 0;
    uint64_t last_seen = 0;
    uint64_t registered_at = 0;
  };
  struct Challenge {
    uint8_t value[16] = {};
    uint64_t issued = 0;
  };
  struct Forced {
    uint8_t status;
    uint8_t answer_type;
  };
  struct WebSession {
    tesk_rv_endpoint host{};
    uint8_t key_id[16] = {};
    tesk_rv_endpoint browser{};
    tesk_rv_web_reasm reasm{};
  };
  struct Held {
    uint64_t due;
    tesk_rv_endpoint to;
    std::vector<uint8_t> data;
  };

  void on_reg(const tesk_rv_endpoint &from, const tesk_rv_msg &m);
  void on_look(const tesk_rv_endpoint &from, const tesk_rv_msg &m);
  void on_bind(const tesk_rv_endpoint &from, const tesk_rv_msg &m);
  void on_web(const tesk_rv_endpoint &from, const uint8_t *data, size_t len);
  void forward(const tesk_rv_endpoint &from, const uint8_t *data, size_t len);
  void send_challenge(const tesk_rv_endpoint &to, const Key &key);
  void send_err(const tesk_rv_endpoint &to, uint32_t request_id, uint8_t status);
  void send_msg(const tesk_rv_endpoint &to, const tesk_rv_msg &m);
  bool send_web_text(const tesk_rv_endpoint &to, uint8_t type, uint32_t session, const uint8_t key_id[16],
                     const tesk_rv_endpoint &browser, const std::string &text);
  void emit(int fault_key, const tesk_rv_endpoint &to, const uint8_t *data, size_t len);
  void expire(uint64_t now);
  void release(uint64_t now);
  const Registration *find_host(const uint8_t *key_id, int len) const;
  Allocation *new_allocation(const Registration &host, const tesk_rv_endpoint &viewer, uint32_t request_id);

  Config config_;
  SendFn send_;
  tesk_keypair identity_{};
  uint8_t net_key_[32] = {};
  bool silent_ = false;
  std::map<Key, Registration> hosts_;
  std::map<Key, Challenge> challenges_;
  std::map<uint32_t, Allocation> allocations_;
  std::map<int, Fault> faults_;
  std::map<uint8_t, Forced> forced_;
  std::map<uint32_t, WebSession> web_;
  std::vector<WebMessage> web_in_;
  std::deque<Held> held_;
  std::mt19937_64 rng_;
};

}  // namespace zz_test
