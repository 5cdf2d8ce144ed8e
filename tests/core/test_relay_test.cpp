// The test relay driven with messages built by the core codec, as a host and
// a viewer would send them.
#include "support/test_relay.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/fakes.h"
#include "support/test_relay_udp.h"

namespace {

using zz_test::TestRelay;
using Bytes = std::vector<uint8_t>;

// Parses an address text into an endpoint. A parse failure is a non-fatal failure that names the
// text. The endpoint is still returned, holding whatever tesk_addr_parse left in it.
tesk_rv_endpoint ep(const char *text) {
  tesk_rv_endpoint e;
  EXPECT_EQ(tesk_addr_parse(&e, text, 0), 0) << text;
  return e;
}

// The C call reports equality as 1; anything else counts as different.
bool same(const tesk_rv_endpoint &a, const tesk_rv_endpoint &b) { return tesk_rv_endpoint_equal(&a, &b) == 1; }

// One datagram the relay handed to its send callback. The bytes are copied so they outlive the
// callback's buffer.
struct Sent {
  tesk_rv_endpoint from, to;
  Bytes data;
};

// Both the fixture and the loopback test derive the codec key from this text with tesk_rv_net_key
// and also pass the text itself in the relay config.
constexpr char kNetKey[] = "relay-network-key";

// Each test gets a relay at self_ whose outgoing datagrams all land in out_. It also gets a host
// key pair, a viewer key pair and builders for REG, LOOK and BIND messages encoded under the
// network key.
class TestRelayTest : public ::testing::Test {
 protected:
  // Members, self_ included, are initialized before this body runs, so self_ already holds its
  // parsed address when it is copied into the config. The callback asserts that the relay only
  // ever sends from its own endpoint.
  TestRelayTest() {
    tesk_rv_net_key(net_, kNetKey, strlen(kNetKey));
    tesk_keypair_generate(&host_);
    tesk_keypair_generate(&viewer_);
    // host_id_ is the 16-byte id a viewer names in a full-id lookup.
    tesk_key_id(host_id_, host_.public_key);
    TestRelay::Config config;
    config.self = self_;
    config.network_key = kNetKey;
    relay_ = std::make_unique<TestRelay>(
        config, [this](const tesk_rv_endpoint &from, const tesk_rv_endpoint &to, const uint8_t *d, size_t n) {
          EXPECT_TRUE(same(from, self_));
          out_.push_back(Sent{from, to, Bytes(d, d + n)});
        });
  }

  // Encodes m under the fixture's network key, or under `key` when given, and feeds it to the
  // relay as though it arrived from `from`. ASSERT_GT in a void helper only returns from the
  // helper, so a failed encode skips handle() and the test carries on.
  void send(const tesk_rv_endpoint &from, const tesk_rv_msg &m, const uint8_t *key = nullptr) {
    uint8_t buf[512];
    // A result of zero means the message did not encode into the 512-byte buffer.
    size_t n = tesk_rv_encode(buf, sizeof buf, key ? key : net_, &m);
    ASSERT_GT(n, 0u);
    relay_->handle(from, buf, n);
  }

  // Decoded relay messages sent to `to` since the last take, in order; the
  // datagrams taken are removed.
  std::vector<tesk_rv_msg> take(const tesk_rv_endpoint &to) {
    std::vector<tesk_rv_msg> got;
    std::vector<Sent> rest;
    // Datagrams to other endpoints stay in out_ for later checks. So do datagrams to `to` that do
    // not decode as relay messages, such as forwarded traffic or web fragments.
    for (Sent &s : out_) {
      tesk_rv_msg m;
      if (same(s.to, to) && tesk_rv_decode(s.data.data(), s.data.size(), net_, &m) == 0) {
        got.push_back(m);
      } else {
        rest.push_back(std::move(s));
      }
    }
    // After the swap, out_ holds only the leftovers; the moved-from entries go away with `rest`.
    out_.swap(rest);
    return got;
  }

  // Exactly one message of that type to `to`.
  tesk_rv_msg only(const tesk_rv_endpoint &to, uint8_t type) {
    // take() consumes every decodable message to `to`, so surplus messages are gone even when the
    // count check fails.
    auto got = take(to);
    EXPECT_EQ(got.size(), 1u);
    // On a count mismatch a zeroed message is returned, so callers read zeros instead of indexing
    // past the vector.
    if (got.size() != 1) return {};
    EXPECT_EQ(got[0].type, type);
    return got[0];
  }

  // Without a challenge this builds the bare first REG: the host key and one LAN endpoint. With a
  // challenge it echoes it in token_a and adds a proof. The proof covers the relay's public key,
  // the challenge, the host key and the endpoint list, signed by `signer` or else the host. The
  // refusal test changes these fields after proving and expects the relay to refuse.
  tesk_rv_msg reg(const uint8_t challenge[16] = nullptr, const tesk_keypair *signer = nullptr) {
    tesk_rv_msg m = {};
    m.type = TESK_PKT_RV_REG;
    memcpy(m.key, host_.public_key, 32);
    m.endpoint_count = 1;
    m.endpoints[0] = host_lan_;
    if (challenge) {
      memcpy(m.token_a, challenge, 16);
      EXPECT_EQ(tesk_rv_register_proof(m.proof, signer ? signer : &host_, relay_->public_key(), challenge,
                                       host_.public_key, m.endpoints, m.endpoint_count),
                0);
    }
    return m;
  }

  // The full registration; returns the challenge the host holds.
  std::array<uint8_t, 16> register_host() {
    // The bare REG draws a CHAL whose token_a is the challenge; the proved REG draws a REGD
    // echoing the host's public endpoint.
    send(host_ep_, reg());
    tesk_rv_msg chal = only(host_ep_, TESK_PKT_RV_CHAL);
    std::array<uint8_t, 16> c;
    memcpy(c.data(), chal.token_a, 16);
    send(host_ep_, reg(c.data()));
    tesk_rv_msg regd = only(host_ep_, TESK_PKT_RV_REGD);
    EXPECT_TRUE(same(regd.endpoint_a, host_ep_));
    return c;
  }

  // Use len 16 for a full key id or 5 for a key-code prefix. The viewer's LAN endpoint is carried
  // along so the relay can pass it to the host in PEER.
  tesk_rv_msg look(uint32_t request_id, const uint8_t *key_id, uint8_t len) {
    tesk_rv_msg m = {};
    m.type = TESK_PKT_RV_LOOK;
    m.request_id = request_id;
    m.key_id_len = len;
    memcpy(m.key_id, key_id, len);
    m.endpoint_count = 1;
    m.endpoints[0] = viewer_lan_;
    return m;
  }

  // The tests use role 1 for the viewer side and 0 for the host side; role 2 is refused with
  // kStatusBadRequest.
  tesk_rv_msg bind(uint32_t alloc, const uint8_t token[16], uint8_t role) {
    tesk_rv_msg m = {};
    m.type = TESK_PKT_RV_BIND;
    m.alloc_id = alloc;
    memcpy(m.token_a, token, 16);
    m.role = role;
    return m;
  }

  // Registers, looks up and binds both sides; returns the REPLY.
  tesk_rv_msg bound_allocation() {
    // On return, every reply from setup has been consumed through only(), so out_ is empty when
    // the test proper starts.
    register_host();
    send(viewer_ep_, look(7, host_id_, 16));
    tesk_rv_msg reply = only(viewer_ep_, TESK_PKT_RV_REPLY);
    // Discarding the PEER notice keeps it from confusing later takes on host_ep_.
    only(host_ep_, TESK_PKT_RV_PEER);
    send(viewer_ep_, bind(reply.alloc_id, reply.token_a, 1));
    EXPECT_EQ(only(viewer_ep_, TESK_PKT_RV_BOUND).status, 0);
    send(host_ep_, bind(reply.alloc_id, reply.token_a, 0));
    EXPECT_EQ(only(host_ep_, TESK_PKT_RV_BOUND).status, 0);
    return reply;
  }

  // Sends bytes as they are, without the codec, the way application traffic reaches the relay.
  void raw(const tesk_rv_endpoint &from, const Bytes &d) { relay_->handle(from, d.data(), d.size()); }

  zz_test::FakeClock clock_;
  zz_test::FakeRandom random_{11};
  // Filled in the constructor from kNetKey. It encodes what the tests send and decodes what the
  // relay sends.
  uint8_t net_[32];
  tesk_keypair host_{}, viewer_{};
  uint8_t host_id_[16];
  // All addresses are in documentation ranges. The host has a public and a LAN endpoint on the
  // same port. The viewer is public over IPv6 and on its LAN over IPv4, so both address families
  // pass through the codec.
  tesk_rv_endpoint self_ = ep("198.51.100.1:21116");
  tesk_rv_endpoint host_ep_ = ep("203.0.113.5:40000");
  tesk_rv_endpoint host_lan_ = ep("192.168.1.5:40000");
  tesk_rv_endpoint viewer_ep_ = ep("[2001:db8::9]:50000");
  tesk_rv_endpoint viewer_lan_ = ep("10.0.0.9:50000");
  // Every datagram the relay sent, in order, until take(), web_to() or clear() removes it.
  std::vector<Sent> out_;
  // Declared last, so it is destroyed first: the relay never calls back into a destroyed out_ or
  // self_.
  std::unique_ptr<TestRelay> relay_;
};

// Plain and sealed application datagrams as the two sides would relay them.
const Bytes kViewerHello = {0x50, 1, 88, 0, 0, 0, 0, 0, 1, 2, 3};
// Both constants go through raw(), and the tests expect them on the far side byte for byte,
// unchanged.
const Bytes kHostSealed = {0x50, 2, 0, 0, 9, 9, 9, 9, 4, 5, 6, 7};

TEST_F(TestRelayTest, RegistrationChallengesThenAcceptsTheProofAndItsRefreshes) {
  send(host_ep_, reg());
  tesk_rv_msg chal = only(host_ep_, TESK_PKT_RV_CHAL);
  EXPECT_EQ(memcmp(chal.key, relay_->public_key(), 32), 0);
  EXPECT_TRUE(same(chal.endpoint_a, host_ep_));
  uint8_t zero[16] = {};
  EXPECT_NE(memcmp(chal.token_a, zero, 16), 0);
  EXPECT_FALSE(relay_->is_registered(host_id_));

  send(host_ep_, reg(chal.token_a));
  tesk_rv_msg regd = only(host_ep_, TESK_PKT_RV_REGD);
  EXPECT_TRUE(same(regd.endpoint_a, host_ep_));
  // The refresh below waits 20000 ms on the fake clock before sending again.
  EXPECT_EQ(regd.interval, 20);
  EXPECT_TRUE(relay_->is_registered(host_id_));

  // A registered host refreshes with the challenge it holds, from a new port too.
  clock_.advance_ms(20000);
  // The same challenge is accepted again, and the relay's recorded host endpoint follows the new
  // source port.
  tesk_rv_endpoint moved = ep("203.0.113.5:40001");
  send(moved, reg(chal.token_a));
  EXPECT_TRUE(same(only(moved, TESK_PKT_RV_REGD).endpoint_a, moved));
  EXPECT_TRUE(same(*relay_->host_endpoint(host_id_), moved));
}

TEST_F(TestRelayTest, RegistrationWithoutAValidProofIsRefused) {
  tesk_keypair other;
  tesk_keypair_generate(&other);
  // Each case breaks a correctly proved registration in one way.
  struct Case {
    const char *name;
    void (*spoil)(tesk_rv_msg &m, const tesk_keypair &other);
  } cases[] = {
      {"flipped proof bit", [](tesk_rv_msg &m, const tesk_keypair &) { m.proof[3] ^= 1; }},
      {"endpoints changed after proving", [](tesk_rv_msg &m, const tesk_keypair &) { m.endpoints[0].port++; }},
      {"endpoint added after proving",
       [](tesk_rv_msg &m, const tesk_keypair &) { m.endpoints[m.endpoint_count++] = ep("192.168.1.6:1"); }},
      {"someone else's key claimed", [](tesk_rv_msg &m, const tesk_keypair &o) { memcpy(m.key, o.public_key, 32); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tesk_rv_endpoint from = host_ep_;
    // The first REG is spoiled the same way, so the CHAL is issued for the key the second REG will
    // claim. The key-swap case then fails on the proof, not on an unknown challenge.
    tesk_rv_msg first = reg();
    c.spoil(first, other);  // the claimed key decides which challenge applies
    send(from, first);
    tesk_rv_msg chal = only(from, TESK_PKT_RV_CHAL);
    // reg() produces a valid proof, and spoil() breaks it after the fact.
    tesk_rv_msg m = reg(chal.token_a);
    c.spoil(m, other);
    send(from, m);
    tesk_rv_msg err = only(from, TESK_PKT_RV_ERR);
    EXPECT_EQ(err.status, TestRelay::kStatusBadProof);
    EXPECT_FALSE(relay_->is_registered(host_id_));
    // Neither the host's id nor the other key's id may end up registered.
    uint8_t other_id[16];
    tesk_key_id(other_id, other.public_key);
    EXPECT_FALSE(relay_->is_registered(other_id));
  }

  // A refused challenge is spent: even the right proof on it gets a new one.
  send(host_ep_, reg());
  // One bit of the first proof byte is flipped, so this answer is refused and the challenge is
  // used up.
  tesk_rv_msg chal = only(host_ep_, TESK_PKT_RV_CHAL);
  tesk_rv_msg bad = reg(chal.token_a);
  bad.proof[0] ^= 0x80;
  send(host_ep_, bad);
  only(host_ep_, TESK_PKT_RV_ERR);
  // The correct proof on the spent challenge now draws a CHAL, not a REGD, and the new challenge
  // differs.
  send(host_ep_, reg(chal.token_a));
  tesk_rv_msg again = only(host_ep_, TESK_PKT_RV_CHAL);
  EXPECT_NE(memcmp(again.token_a, chal.token_a, 16), 0);

  // A challenge the relay never gave is answered with a fresh one.
  uint8_t made_up[16];
  // A challenge the relay never issued; reg() still attaches a valid proof for it.
  memset(made_up, 0x5A, 16);
  send(host_ep_, reg(made_up));
  only(host_ep_, TESK_PKT_RV_CHAL);
  EXPECT_FALSE(relay_->is_registered(host_id_));
}

TEST_F(TestRelayTest, MessagesUnderAnotherNetworkKeyGetNoAnswer) {
  register_host();
  uint8_t wrong[32];
  tesk_rv_net_key(wrong, "other-key", 9);
  // Both a REG and a LOOK arrive encoded under a different network key.
  send(host_ep_, reg(), wrong);
  send(viewer_ep_, look(1, host_id_, 16), wrong);
  // Without any code at all.
  uint8_t buf[512];
  tesk_rv_msg m = look(2, host_id_, 16);
  size_t n = tesk_rv_encode(buf, sizeof buf, nullptr, &m);
  relay_->handle(viewer_ep_, buf, n);
  // Nothing came back and the lookup created no allocation, so all three datagrams were dropped
  // silently.
  EXPECT_TRUE(out_.empty());
  EXPECT_TRUE(relay_->allocations().empty());
}

TEST_F(TestRelayTest, LookupByKeyIdOrKeyCodeAnswersTheViewerAndNotifiesTheHost) {
  register_host();
  char code[10];
  // The key code is the host key written as text. Parsing it back gives the 5-byte prefix that a
  // viewer who typed the code would send.
  tesk_key_code(code, host_.public_key);
  uint8_t prefix[5];
  ASSERT_EQ(tesk_key_code_parse(prefix, code), 0);

  struct Case {
    const char *name;
    const uint8_t *key_id;
    uint8_t len;
  } cases[] = {{"full key id", host_id_, 16}, {"typed key code", prefix, 5}};
  uint32_t request = 100;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ++request;
    send(viewer_ep_, look(request, c.key_id, c.len));
    tesk_rv_msg reply = only(viewer_ep_, TESK_PKT_RV_REPLY);
    EXPECT_EQ(reply.request_id, request);
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(memcmp(reply.key, host_.public_key, 32), 0);
    // REPLY carries the host's public endpoint in endpoint_b and its LAN endpoints in endpoints.
    // endpoint_a holds the viewer's own public endpoint as the relay saw it.
    EXPECT_TRUE(same(reply.endpoint_b, host_ep_));
    ASSERT_EQ(reply.endpoint_count, 1);
    EXPECT_TRUE(same(reply.endpoints[0], host_lan_));
    EXPECT_TRUE(same(reply.endpoint_a, viewer_ep_));
    EXPECT_NE(reply.alloc_id, 0u);

    tesk_rv_msg peer = only(host_ep_, TESK_PKT_RV_PEER);
    EXPECT_EQ(peer.request_id, request);
    EXPECT_TRUE(same(peer.endpoint_b, viewer_ep_));
    ASSERT_EQ(peer.endpoint_count, 1);
    EXPECT_TRUE(same(peer.endpoints[0], viewer_lan_));
    EXPECT_EQ(peer.alloc_id, reply.alloc_id);
    // Host and viewer get the same allocation token and the same punch token, and these two tokens
    // differ from each other.
    EXPECT_EQ(memcmp(peer.token_a, reply.token_a, 16), 0);
    EXPECT_EQ(memcmp(peer.punch_token, reply.punch_token, 16), 0);
    EXPECT_NE(memcmp(reply.token_a, reply.punch_token, 16), 0);
  }
  EXPECT_EQ(relay_->allocations().size(), 2u);

  // Hosts nobody registered: an ERR with the request id and status 1.
  tesk_keypair stranger;
  tesk_keypair_generate(&stranger);
  uint8_t stranger_id[16];
  tesk_key_id(stranger_id, stranger.public_key);
  // A full key id is matched whole, not by its key-code bytes.
  uint8_t near_id[16];
  memcpy(near_id, host_id_, 16);
  // Byte 10 lies past the first five bytes, so a prefix match would still hit; a full 16-byte id
  // must miss.
  near_id[10] ^= 1;
  // Three misses: an unknown full id, an unknown 5-byte prefix and the near id.
  for (auto [id, len] : {std::pair{stranger_id, 16}, std::pair{stranger_id, 5}, std::pair{near_id, 16}}) {
    send(viewer_ep_, look(555, id, uint8_t(len)));
    tesk_rv_msg err = only(viewer_ep_, TESK_PKT_RV_ERR);
    EXPECT_EQ(err.request_id, 555u);
    EXPECT_EQ(err.status, TestRelay::kStatusNotRegistered);
  }
  // Failed lookups send the host no PEER notice.
  EXPECT_TRUE(take(host_ep_).empty());
}

TEST_F(TestRelayTest, RepeatedLookupKeepsItsAllocationAndRepeatsTheNotice) {
  register_host();
  send(viewer_ep_, look(9, host_id_, 16));
  tesk_rv_msg first = only(viewer_ep_, TESK_PKT_RV_REPLY);
  only(host_ep_, TESK_PKT_RV_PEER);

  // Reusing request id 9 returns the same allocation and token and sends the host a second PEER.
  send(viewer_ep_, look(9, host_id_, 16));
  tesk_rv_msg repeat = only(viewer_ep_, TESK_PKT_RV_REPLY);
  EXPECT_EQ(repeat.alloc_id, first.alloc_id);
  EXPECT_EQ(memcmp(repeat.token_a, first.token_a, 16), 0);
  EXPECT_EQ(only(host_ep_, TESK_PKT_RV_PEER).alloc_id, first.alloc_id);

  // A new request (the viewer reset its work) is a new allocation.
  send(viewer_ep_, look(10, host_id_, 16));
  EXPECT_NE(only(viewer_ep_, TESK_PKT_RV_REPLY).alloc_id, first.alloc_id);
}

TEST_F(TestRelayTest, BoundAllocationForwardsBothWays) {
  register_host();
  send(viewer_ep_, look(7, host_id_, 16));
  tesk_rv_msg reply = only(viewer_ep_, TESK_PKT_RV_REPLY);
  take(host_ep_);

  send(viewer_ep_, bind(reply.alloc_id, reply.token_a, 1));
  tesk_rv_msg bound = only(viewer_ep_, TESK_PKT_RV_BOUND);
  EXPECT_EQ(bound.alloc_id, reply.alloc_id);
  EXPECT_EQ(bound.status, 0);
  // BOUND reports the relay's own endpoint, not the viewer's.
  EXPECT_TRUE(same(bound.endpoint_a, self_));

  // Only one side bound: nothing to forward to yet.
  raw(viewer_ep_, kViewerHello);
  EXPECT_TRUE(out_.empty());

  send(host_ep_, bind(reply.alloc_id, reply.token_a, 0));
  EXPECT_EQ(only(host_ep_, TESK_PKT_RV_BOUND).status, 0);

  raw(viewer_ep_, kViewerHello);
  raw(host_ep_, kHostSealed);
  raw(ep("203.0.113.77:1234"), kViewerHello);  // not bound: dropped
  // Only the two bound sides produced output. Each datagram went to the other side unchanged, in
  // arrival order.
  ASSERT_EQ(out_.size(), 2u);
  EXPECT_TRUE(same(out_[0].to, host_ep_));
  EXPECT_EQ(out_[0].data, kViewerHello);
  EXPECT_TRUE(same(out_[1].to, viewer_ep_));
  EXPECT_EQ(out_[1].data, kHostSealed);
  const TestRelay::Allocation *a = relay_->allocation(reply.alloc_id);
  ASSERT_NE(a, nullptr);
  // One datagram was counted in each direction.
  EXPECT_EQ(a->forwarded[0], 1u);
  EXPECT_EQ(a->forwarded[1], 1u);
}

TEST_F(TestRelayTest, BindIsRefusedWithAStatus) {
  register_host();
  send(viewer_ep_, look(7, host_id_, 16));
  tesk_rv_msg reply = only(viewer_ep_, TESK_PKT_RV_REPLY);
  // The last bit of the real token is flipped.
  uint8_t wrong_token[16];
  memcpy(wrong_token, reply.token_a, 16);
  wrong_token[15] ^= 1;
  struct Case {
    const char *name;
    uint32_t alloc;
    const uint8_t *token;
    uint8_t role;
    uint8_t status;
  } cases[] = {
      {"unknown allocation", reply.alloc_id + 1, reply.token_a, 1, TestRelay::kStatusNoAllocation},
      {"wrong token", reply.alloc_id, wrong_token, 1, TestRelay::kStatusNoAllocation},
      {"role flag 2", reply.alloc_id, reply.token_a, 2, TestRelay::kStatusBadRequest},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    send(viewer_ep_, bind(c.alloc, c.token, c.role));
    // BOUND carries the status and echoes the requested alloc id, even one that does not exist.
    tesk_rv_msg bound = only(viewer_ep_, TESK_PKT_RV_BOUND);
    EXPECT_EQ(bound.alloc_id, c.alloc);
    EXPECT_EQ(bound.status, c.status);
  }
  const TestRelay::Allocation *a = relay_->allocation(reply.alloc_id);
  ASSERT_NE(a, nullptr);
  // None of the refused binds marked either side as bound.
  EXPECT_FALSE(a->bound[0] || a->bound[1]);
}

TEST_F(TestRelayTest, HostTrafficGoesToItsNewestBinding) {
  tesk_rv_msg first = bound_allocation();
  tesk_rv_endpoint viewer2 = ep("203.0.113.20:6000");
  send(viewer2, look(8, host_id_, 16));
  tesk_rv_msg second = only(viewer2, TESK_PKT_RV_REPLY);
  // Discards the second PEER notice.
  take(host_ep_);
  send(viewer2, bind(second.alloc_id, second.token_a, 1));
  // The host binds the second allocation 10 ms after it bound the first.
  clock_.advance_ms(10);
  send(host_ep_, bind(second.alloc_id, second.token_a, 0));
  // Discards both BOUND replies.
  take(viewer2), take(host_ep_);

  // The host's endpoint is now bound in two allocations, and its traffic goes only to the later
  // one.
  raw(host_ep_, kHostSealed);
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_TRUE(same(out_[0].to, viewer2));
  // The first viewer's traffic still reaches the host.
  out_.clear();
  raw(viewer_ep_, kViewerHello);
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_TRUE(same(out_[0].to, host_ep_));
  EXPECT_NE(first.alloc_id, second.alloc_id);
}

TEST_F(TestRelayTest, UnrefreshedRegistrationsAndIdleAllocationsExpire) {
  tesk_rv_msg reply = bound_allocation();
  // Bind refreshes every 15 s keep the allocation; the registration lapses.
  for (int i = 0; i < 5; ++i) {
    // Five rounds move the clock 75 s with no REG refresh, while each bind still succeeds.
    clock_.advance_ms(15000);
    send(viewer_ep_, bind(reply.alloc_id, reply.token_a, 1));
    EXPECT_EQ(only(viewer_ep_, TESK_PKT_RV_BOUND).status, 0);
  }
  EXPECT_FALSE(relay_->is_registered(host_id_));
  send(viewer_ep_, look(3, host_id_, 16));
  EXPECT_EQ(only(viewer_ep_, TESK_PKT_RV_ERR).status, TestRelay::kStatusNotRegistered);

  // After 60001 ms without binds or traffic, a tick removes the allocation, and its traffic is
  // dropped afterwards.
  clock_.advance_ms(60001);
  relay_->tick();
  EXPECT_EQ(relay_->allocation(reply.alloc_id), nullptr);
  raw(viewer_ep_, kViewerHello);
  EXPECT_TRUE(out_.empty());
}

TEST_F(TestRelayTest, DropKnobsLoseWhatTheRelaySends) {
  // drop = 2 swallows the next two CHALs and lets the third out.
  relay_->set_fault(TESK_PKT_RV_CHAL, {.drop = 2});
  for (int i = 0; i < 2; ++i) {
    send(host_ep_, reg());
    EXPECT_TRUE(out_.empty());
  }
  send(host_ep_, reg());
  only(host_ep_, TESK_PKT_RV_CHAL);

  // The host is not registered, so each REG draws a CHAL and each LOOK draws an ERR. With drop =
  // -1 and loss = 1.0 none of the ten replies leave.
  relay_->set_fault(TESK_PKT_RV_CHAL, {.drop = -1});
  relay_->set_fault(TESK_PKT_RV_ERR, {.loss = 1.0});
  for (int i = 0; i < 5; ++i) {
    send(host_ep_, reg());
    send(viewer_ep_, look(1, host_id_, 16));
  }
  EXPECT_TRUE(out_.empty());
  // clear_faults() restores normal sending.
  relay_->clear_faults();
  send(host_ep_, reg());
  only(host_ep_, TESK_PKT_RV_CHAL);
}

TEST_F(TestRelayTest, DelayKnobHoldsMessagesUntilTheirTime) {
  register_host();
  // 200000 µs is 200 ms, matching the 199 ms and 1 ms steps below.
  relay_->set_fault(TESK_PKT_RV_REPLY, {.delay_us = 200000});
  send(viewer_ep_, look(4, host_id_, 16));
  only(host_ep_, TESK_PKT_RV_PEER);  // other types are not held
  EXPECT_TRUE(take(viewer_ep_).empty());
  // tick() returns a wait in microseconds, here no more than the REPLY still has to wait.
  EXPECT_LE(relay_->tick(), 200000u);
  clock_.advance_ms(199);
  relay_->tick();
  EXPECT_TRUE(take(viewer_ep_).empty());
  clock_.advance_ms(1);
  // The held REPLY is released by this tick, and the 1000000 returned is the idle wait.
  EXPECT_EQ(relay_->tick(), 1000000u);  // nothing left to wait for
  EXPECT_EQ(only(viewer_ep_, TESK_PKT_RV_REPLY).request_id, 4u);
}

TEST_F(TestRelayTest, DuplicateKnobRepeatsMessagesAndForwardedTraffic) {
  // kForwarded applies a knob to relayed application traffic. duplicate = 2 adds two copies, so
  // one datagram leaves three times; duplicate = 1 on PEER gives two notices.
  relay_->set_fault(TestRelay::kForwarded, {.duplicate = 2});
  relay_->set_fault(TESK_PKT_RV_PEER, {.duplicate = 1});
  register_host();
  send(viewer_ep_, look(7, host_id_, 16));
  tesk_rv_msg reply = only(viewer_ep_, TESK_PKT_RV_REPLY);
  auto peers = take(host_ep_);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[1].alloc_id, peers[0].alloc_id);
  send(viewer_ep_, bind(reply.alloc_id, reply.token_a, 1));
  send(host_ep_, bind(reply.alloc_id, reply.token_a, 0));
  // Discards the BOUND replies.
  take(viewer_ep_), take(host_ep_);
  raw(viewer_ep_, kViewerHello);
  ASSERT_EQ(out_.size(), 3u);
  for (const Sent &s : out_) EXPECT_EQ(s.data, kViewerHello);
}

TEST_F(TestRelayTest, SilentRelayAnswersNothingAndForwardsNothing) {
  tesk_rv_msg reply = bound_allocation();
  // BOUND is delayed 1 ms, so the reply to the bind below is still held when silence begins.
  relay_->set_fault(TESK_PKT_RV_BOUND, {.delay_us = 1000});
  send(viewer_ep_, bind(reply.alloc_id, reply.token_a, 1));  // held when the relay falls silent
  relay_->set_silent(true);
  send(host_ep_, reg());
  send(viewer_ep_, look(1, host_id_, 16));
  raw(viewer_ep_, kViewerHello);
  // 5 ms passes the held reply's time, yet the tick sends nothing while the relay is silent.
  clock_.advance_ms(5);
  relay_->tick();
  EXPECT_TRUE(out_.empty());

  // The allocation bound before the silence survived it, and forwarding resumes.
  relay_->set_silent(false);
  raw(viewer_ep_, kViewerHello);
  EXPECT_EQ(out_.size(), 1u);
}

TEST_F(TestRelayTest, ForgottenAllocationFailsBindsAndStopsForwarding) {
  tesk_rv_msg reply = bound_allocation();
  EXPECT_TRUE(relay_->forget_allocation(reply.alloc_id));
  // A second forget of the same id returns false.
  EXPECT_FALSE(relay_->forget_allocation(reply.alloc_id));
  raw(viewer_ep_, kViewerHello);
  raw(host_ep_, kHostSealed);
  EXPECT_TRUE(out_.empty());
  send(host_ep_, bind(reply.alloc_id, reply.token_a, 0));
  EXPECT_EQ(only(host_ep_, TESK_PKT_RV_BOUND).status, TestRelay::kStatusNoAllocation);

  // Forgetting all of them works the same way.
  send(viewer_ep_, look(8, host_id_, 16));
  tesk_rv_msg next = only(viewer_ep_, TESK_PKT_RV_REPLY);
  // The allocation from the lookup above was never bound; forgetting all of them still refuses its
  // bind.
  relay_->forget_allocations();
  send(viewer_ep_, bind(next.alloc_id, next.token_a, 1));
  EXPECT_EQ(only(viewer_ep_, TESK_PKT_RV_BOUND).status, TestRelay::kStatusNoAllocation);
}

TEST_F(TestRelayTest, ForcedStatusesAnswerEveryRequestOfThatType) {
  register_host();
  send(viewer_ep_, look(7, host_id_, 16));
  tesk_rv_msg reply = only(viewer_ep_, TESK_PKT_RV_REPLY);
  take(host_ep_);

  struct Case {
    const char *name;
    uint8_t request;
    uint8_t status;
    uint8_t answer_form;  // 0: the relay's usual error message
    uint8_t expect_type;
  } cases[] = {
      {"registration", TESK_PKT_RV_REG, 2, 0, TESK_PKT_RV_ERR},
      {"registration, status 0", TESK_PKT_RV_REG, 0, 0, TESK_PKT_RV_ERR},
      {"lookup as ERR", TESK_PKT_RV_LOOK, 9, 0, TESK_PKT_RV_ERR},
      {"lookup as REPLY", TESK_PKT_RV_LOOK, 1, TESK_PKT_RV_REPLY, TESK_PKT_RV_REPLY},
      {"bind", TESK_PKT_RV_BIND, 5, 0, TESK_PKT_RV_BOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each request of this type is answered with c.status. With form 0 the answer is ERR for REG
    // and LOOK and BOUND for BIND; a nonzero form names the reply type, such as REPLY.
    relay_->force_status(c.request, c.status, c.answer_form);
    tesk_rv_endpoint from = c.request == TESK_PKT_RV_REG ? host_ep_ : viewer_ep_;
    if (c.request == TESK_PKT_RV_REG) send(from, reg());
    if (c.request == TESK_PKT_RV_LOOK) send(from, look(33, host_id_, 16));
    if (c.request == TESK_PKT_RV_BIND) send(from, bind(reply.alloc_id, reply.token_a, 1));
    tesk_rv_msg m = only(from, c.expect_type);
    EXPECT_EQ(m.status, c.status);
    if (c.request == TESK_PKT_RV_LOOK) {
      EXPECT_EQ(m.request_id, 33u);
    }
    if (c.request == TESK_PKT_RV_BIND) {
      EXPECT_EQ(m.alloc_id, reply.alloc_id);
    }
    EXPECT_TRUE(take(host_ep_).empty());  // no notice for a refused lookup
    // Forced answers are cleared after each case, so the next case and the final bind see normal
    // handling.
    relay_->clear_forced();
  }
  // The forced answers left the allocation untouched, and a real bind still succeeds.
  send(viewer_ep_, bind(reply.alloc_id, reply.token_a, 1));
  EXPECT_EQ(only(viewer_ep_, TESK_PKT_RV_BOUND).status, 0);
}

// Web fragments the relay sent to `to`, decoded.
std::vector<tesk_rv_web_msg> web_to(std::vector<Sent> &out, const tesk_rv_endpoint &to, const uint8_t *net) {
  // Unlike take(), this clears all of `out`, including datagrams to other endpoints and ones that
  // did not decode.
  std::vector<tesk_rv_web_msg> got;
  for (const Sent &s : out) {
    tesk_rv_web_msg w;
    if (same(s.to, to) && tesk_rv_web_decode(s.data.data(), s.data.size(), net, &w) == 0) got.push_back(w);
  }
  out.clear();
  return got;
}

TEST_F(TestRelayTest, WebOffersReachTheHostAndItsAnswersComeBack) {
  register_host();
  tesk_rv_endpoint browser = ep("198.51.100.50:3478");
  // The offer is long enough to need three fragments. Marked bytes at the start, in the middle and
  // at the end make a wrongly ordered reassembly visible.
  std::string offer(2500, 'o');
  offer[0] = 'v', offer[1999] = 'x', offer[2499] = 'z';
  EXPECT_TRUE(relay_->web_offer(host_id_, browser, 77, offer));
  auto frags = web_to(out_, host_ep_, net_);
  ASSERT_EQ(frags.size(), 3u);
  tesk_rv_web_reasm r;
  tesk_rv_web_reasm_reset(&r);
  const char *text = nullptr;
  size_t len = 0;
  int done = 0;
  for (const auto &f : frags) {
    EXPECT_EQ(f.type, TESK_PKT_WEB_OFFER);
    EXPECT_EQ(f.id, 77u);
    EXPECT_EQ(memcmp(f.key_id, host_id_, 16), 0);
    EXPECT_TRUE(same(f.endpoint, browser));
    // tesk_rv_web_reasm_add returns 1 once all fragments are in, then points text and len at the
    // whole text.
    done = tesk_rv_web_reasm_add(&r, &f, &text, &len);
  }
  ASSERT_EQ(done, 1);
  EXPECT_EQ(std::string(text, len), offer);

  // The host's answer in two fragments, sent out of order, then a candidate
  // from a stranger and one from the host.
  std::string answer(1500, 'a');
  // Encodes fragment `index` of text t as a web message under the network key and hands it to the
  // relay as though it came from `from`.
  auto host_sends = [&](const tesk_rv_endpoint &from, uint8_t type, uint32_t id, const std::string &t, int index) {
    tesk_rv_web_msg w = {};
    w.type = type;
    w.id = id;
    ASSERT_EQ(tesk_rv_web_set_frag(&w, t.data(), t.size(), index), 0);
    uint8_t buf[1100];
    size_t n = tesk_rv_web_encode(buf, sizeof buf, net_, &w);
    ASSERT_GT(n, 0u);
    relay_->handle(from, buf, n);
  };
  // Fragment 1 arrives first, and nothing is handed up until fragment 0 completes the answer.
  host_sends(host_ep_, TESK_PKT_WEB_ANSWER, 77, answer, 1);
  EXPECT_TRUE(relay_->take_web().empty());
  host_sends(host_ep_, TESK_PKT_WEB_ANSWER, 77, answer, 0);
  // A candidate from an unknown endpoint and one for unknown session 78 are both dropped. Only the
  // answer and the host's own candidate for 77 come back.
  host_sends(ep("203.0.113.99:1"), TESK_PKT_WEB_CANDIDATE, 77, "evil\nx", 0);
  host_sends(host_ep_, TESK_PKT_WEB_CANDIDATE, 78, "unknown session\nx", 0);
  host_sends(host_ep_, TESK_PKT_WEB_CANDIDATE, 77, "0\ncandidate:1 1 udp", 0);
  auto back = relay_->take_web();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].type, TESK_PKT_WEB_ANSWER);
  EXPECT_EQ(back[0].session, 77u);
  EXPECT_EQ(back[0].text, answer);
  EXPECT_EQ(back[1].type, TESK_PKT_WEB_CANDIDATE);
  EXPECT_EQ(back[1].text, "0\ncandidate:1 1 udp");

  // The browser side's candidate and close go to the host.
  EXPECT_TRUE(relay_->web_send(TESK_PKT_WEB_CANDIDATE, 77, "0\nbrowser-candidate"));
  auto cand = web_to(out_, host_ep_, net_);
  ASSERT_EQ(cand.size(), 1u);
  EXPECT_EQ(cand[0].type, TESK_PKT_WEB_CANDIDATE);
  EXPECT_EQ(std::string(cand[0].text, cand[0].text_len), "0\nbrowser-candidate");
  EXPECT_FALSE(relay_->web_send(TESK_PKT_WEB_CLOSE, 77, std::string(1001, 'c')));  // one fragment only
  // The browser side may not send an ANSWER.
  EXPECT_FALSE(relay_->web_send(TESK_PKT_WEB_ANSWER, 77, "answers come from hosts"));

  // The host closes; the session is gone afterwards.
  host_sends(host_ep_, TESK_PKT_WEB_CLOSE, 77, "bye", 0);
  back = relay_->take_web();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].type, TESK_PKT_WEB_CLOSE);
  EXPECT_EQ(back[0].text, "bye");
  // After the close, a late host candidate is ignored and the browser side can no longer send on
  // session 77.
  host_sends(host_ep_, TESK_PKT_WEB_CANDIDATE, 77, "0\nlate", 0);
  EXPECT_TRUE(relay_->take_web().empty());
  EXPECT_FALSE(relay_->web_send(TESK_PKT_WEB_CANDIDATE, 77, "0\nlate"));

  // Offers only go to registered hosts.
  uint8_t nobody[16] = {1};
  // This id is not registered, so no offer goes out.
  EXPECT_FALSE(relay_->web_offer(nobody, browser, 79, "v=0"));
  EXPECT_TRUE(out_.empty());
}

// The relay behind a real loopback socket: a registration round trip.
TEST(TestRelayUdp, AnswersARegistrationOverLoopback) {
  zz_test::UdpRelay server;
  TestRelay::Config config;
  config.network_key = kNetKey;
  // Port 0 lets the system pick a free port, and server.port() reports the one bound.
  ASSERT_EQ(server.open("127.0.0.1", 0, config), 0);
  ASSERT_NE(server.port(), 0);

  // The socket is nonblocking, so recv() returns at once when nothing has arrived and the loop
  // goes back to poll_once().
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  uint8_t net[32];
  tesk_rv_net_key(net, kNetKey, strlen(kNetKey));
  tesk_keypair host;
  tesk_keypair_generate(&host);
  // A bare REG with no endpoints is enough to draw a CHAL.
  tesk_rv_msg m = {};
  m.type = TESK_PKT_RV_REG;
  memcpy(m.key, host.public_key, 32);
  uint8_t buf[512];
  size_t n = tesk_rv_encode(buf, sizeof buf, net, &m);
  ASSERT_EQ(sendto(fd, buf, n, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), ssize_t(n));

  tesk_rv_msg chal = {};
  bool got = false;
  for (int i = 0; i < 50 && !got; ++i) {  // at most ~5 s
    server.poll_once(100);
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    got = r > 0 && tesk_rv_decode(buf, size_t(r), net, &chal) == 0;
  }
  close(fd);
  ASSERT_TRUE(got);
  EXPECT_EQ(chal.type, TESK_PKT_RV_CHAL);
  EXPECT_EQ(memcmp(chal.key, server.relay().public_key(), 32), 0);
  // endpoint_a is the client as the relay saw it: IPv4 from the loopback address.
  EXPECT_EQ(chal.endpoint_a.family, 4);
  EXPECT_EQ(chal.endpoint_a.addr[0], 127);
}

}  // namespace
