// Both connection objects with the test relay on the fake clock: registration,
// lookups, punching, relay binding and the relay path, and forged or
// mis-keyed relay messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/conn_relay_fixture.h"

namespace zz_test {
namespace {

using ConnRelay = RelayFixture;

// True when any log line contains part as a substring.
bool logged(const std::vector<std::string> &log, const char *part) {
  return std::any_of(log.begin(), log.end(), [&](const std::string &l) { return l.find(part) != std::string::npos; });
}

TEST_F(ConnRelay, HostRegistersWithProofAndReportsItsObservedEndpoint) {
  make_host();
  ASSERT_TRUE(registered());
  const tesk_event *ev = host->last(TESK_EV_REGISTERED);
  // Index 0 is the only relay server configured, so index 1 below gives -1.
  EXPECT_EQ(ev->server_index, 0);
  EXPECT_TRUE(tesk_rv_endpoint_equal(&ev->endpoint, &host_public));
  EXPECT_TRUE(relay->relay.is_registered(key_id()));
  tesk_server_status st;
  ASSERT_EQ(tesk_host_server_status(host->obj, 0, &st), 0);
  EXPECT_EQ(st.state, TESK_SERVER_REGISTERED);
  EXPECT_EQ(st.registered, 1);
  EXPECT_TRUE(tesk_rv_endpoint_equal(&st.observed, &host_public));
  EXPECT_STREQ(st.host, "198.18.0.1");
  EXPECT_EQ(tesk_host_server_status(host->obj, 1, &st), -1);

  // Refreshes with the same observed endpoint stay quiet.
  net.run_for_ms(65000);
  EXPECT_EQ(host->count(TESK_EV_REGISTERED), 1);
  EXPECT_EQ(host->count(TESK_EV_SERVER_SILENT), 0);
  // Across 65 s the host keeps sending REG refreshes, at least five, while the REGISTERED event
  // stays at one because the observed endpoint never changes.
  EXPECT_GE(sent_of(host->id, TESK_PKT_RV_REG), 5);
}

TEST_F(ConnRelay, UnansweredRegistrationsBackOffAndARegisteredServerGoingSilentIsReportedOnce) {
  // The relay is silenced before the host exists, so no registration is ever answered.
  relay->relay.set_silent(true);
  make_host();
  net.run_for_ms(31500);
  // Sends leave at 0, 1, 3, 7, 15, 23, 31 s on the fake clock.
  EXPECT_EQ(sent_of(host->id, TESK_PKT_RV_REG), 7);
  tesk_server_status st;
  tesk_host_server_status(host->obj, 0, &st);
  EXPECT_EQ(st.state, TESK_SERVER_NOT_ANSWERING);

  relay->relay.set_silent(false);
  // Once the relay answers again, registration must succeed within 10 s.
  ASSERT_TRUE(registered(10000));
  relay->relay.set_silent(true);
  net.run_for_ms(120000);
  // After 120 s of silence the host reports the server once, not once per unanswered refresh.
  EXPECT_EQ(host->count(TESK_EV_SERVER_SILENT), 1);
  EXPECT_TRUE(logged(host->log, "stopped answering"));
}

TEST_F(ConnRelay, ViewerFindsTheHostByKeyIdAndPunchesAHole) {
  make_host();
  ASSERT_TRUE(registered());
  make_viewer();
  ASSERT_EQ(tesk_client_connect(viewer->obj), 0);
  ASSERT_TRUE(session_up());
  // The session comes up peer-to-peer, on the host's public end of the direct link.
  EXPECT_EQ(status().path_kind, TESK_PATH_P2P);
  tesk_client_status st = status();
  EXPECT_TRUE(tesk_rv_endpoint_equal(&st.endpoint, &host_public));
  EXPECT_GT(sent_of(viewer->id, TESK_PKT_RV_PUNCH), 0);
  EXPECT_GT(sent_of(host->id, TESK_PKT_RV_PUNCH_REPLY) + sent_of(viewer->id, TESK_PKT_RV_PUNCH_REPLY), 0);
  size_t undecodable = 0;
  // Every LOOK the viewer sent must decode with the relay's network key.
  const std::vector<tesk_rv_msg> looks = viewer_looks(&undecodable);
  ASSERT_EQ(undecodable, 0u);
  ASSERT_FALSE(looks.empty());
  const tesk_rv_msg &look = looks.back();
  EXPECT_EQ(look.key_id_len, 16);
  EXPECT_EQ(memcmp(look.key_id, key_id(), 16), 0);
  // The lookup carries the viewer's own LAN endpoint as its only endpoint.
  ASSERT_EQ(look.endpoint_count, 1);
  EXPECT_TRUE(tesk_rv_endpoint_equal(&look.endpoints[0], &viewer_lan));

  // Application packets flow both ways on the punched path.
  ASSERT_TRUE(viewer->send_app(session(), 16, 100));
  net.run_for_ms(20);
  ASSERT_FALSE(host->received.empty());
  EXPECT_EQ(host->received.back().data.size(), 100u);
}

TEST_F(ConnRelay, ViewerFindsTheHostByItsTypedKeyCode) {
  make_host();
  ASSERT_TRUE(registered());
  make_viewer(TESK_RELAY_ALLOWED, true);
  ASSERT_EQ(tesk_client_connect(viewer->obj), 0);
  ASSERT_TRUE(session_up());
  // With only a key code, the viewer learns the full host key from the lookup reply and brings the
  // session up with it.
  EXPECT_TRUE(logged(viewer->log, "host key from the lookup"));
  const tesk_event *ev = viewer->last(TESK_EV_SESSION_UP);
  EXPECT_EQ(memcmp(ev->key, host_id.public_key, 32), 0);
  const std::vector<tesk_rv_msg> looks = viewer_looks();
  ASSERT_FALSE(looks.empty());
  // A code lookup carries only the first 5 bytes of the 16-byte key id.
  EXPECT_EQ(looks.back().key_id_len, 5);
  EXPECT_EQ(memcmp(looks.back().key_id, key_id(), 5), 0);
}

TEST_F(ConnRelay, LookupOfAnUnregisteredHostFailsOnceWithTheStatus) {
  make_host();  // never registers: its link to the relay is cut
  net.set_up(host_relay_link, false);
  make_viewer();
  ASSERT_EQ(tesk_client_connect(viewer->obj), 0);
  net.run_for_ms(10000);
  // Lookups repeat, but the failure is reported as an event exactly once.
  ASSERT_EQ(viewer->count(TESK_EV_LOOKUP_FAILED), 1);
  EXPECT_EQ(viewer->last(TESK_EV_LOOKUP_FAILED)->reason, TESK_LOOKUP_NOT_REGISTERED);
  EXPECT_EQ(viewer->last(TESK_EV_LOOKUP_FAILED)->server_index, 0);
  // Failed lookups are repeated every 3 s, at most 12 in all.
  int looks = sent_of(viewer->id, TESK_PKT_RV_LOOK);
  // In 10 s at one lookup per 3 s, between 3 and 5 are sent.
  EXPECT_GE(looks, 3);
  EXPECT_LE(looks, 5);
  net.run_for_ms(60000);
  // After 70 s in all, the cap holds at 12 lookups.
  EXPECT_EQ(sent_of(viewer->id, TESK_PKT_RV_LOOK), 12);
}

TEST_F(ConnRelay, LookupAnswersMustEchoTheRequestAndNameTheRightHost) {
  make_host();
  make_viewer();
  // The viewer's relay link is cut, so only the answers injected below reach it.
  net.set_up(viewer_relay_link, false);
  ASSERT_EQ(tesk_client_connect(viewer->obj), 0);
  net.run_for_ms(100);
  const std::vector<tesk_rv_msg> looks = viewer_looks();
  ASSERT_FALSE(looks.empty());
  const uint32_t request = looks.back().request_id;
  ASSERT_NE(request, 0u);
  auto found_logs = [&] {
    return std::count_if(viewer->log.begin(), viewer->log.end(),
                         [](const std::string &l) { return l.find("host at") != std::string::npos; });
  };

  tesk_rv_msg err = {};
  err.type = TESK_PKT_RV_ERR;
  err.status = 1;
  // An error for another request id must be ignored, so no LOOKUP_FAILED event follows.
  err.request_id = request + 1;
  net.inject(viewer->id, relay_ep, server_msg(err, network_key));
  tesk_rv_msg other = {};
  other.type = TESK_PKT_RV_REPLY;
  other.request_id = request;
  // A reply that echoes the request but names a stranger's key is logged and ignored, and yields
  // no "host at" line.
  tesk_keypair stranger = make_keypair();
  memcpy(other.key, stranger.public_key, 32);
  other.endpoint_b = host_public;
  other.alloc_id = 5;
  net.inject(viewer->id, relay_ep, server_msg(other, network_key));
  net.run_for_ms(20);
  EXPECT_EQ(viewer->count(TESK_EV_LOOKUP_FAILED), 0);
  EXPECT_TRUE(logged(viewer->log, "returned another host key: ignored"));
  EXPECT_EQ(found_logs(), 0);

  // The right host, answered twice: the repeat changes nothing.
  tesk_rv_msg reply = other;
  memcpy(reply.key, host_id.public_key, 32);
  reply.punch_token[0] = 1;
  net.inject(viewer->id, relay_ep, server_msg(reply, network_key));
  net.run_for_ms(1000);
  // Punches are counted from one second after the first answer, just before the repeat is
  // injected.
  size_t mark = seen.size();
  net.inject(viewer->id, relay_ep, server_msg(reply, network_key));
  net.run_for_ms(3000);
  EXPECT_EQ(found_logs(), 1);
  // Punching (every 50 ms) stopped 2.5 s after the first answer, 1.5 s after
  // the repeat; a restarted window would have given 50 more.
  EXPECT_LE(sent_of(viewer->id, TESK_PKT_RV_PUNCH, &host_public, mark), 31);
  // 1.5 s at one punch per 50 ms is 30, so at most 31 count. The lower bound of 25 allows for
  // timing at the window edges.
  EXPECT_GE(sent_of(viewer->id, TESK_PKT_RV_PUNCH, &host_public, mark), 25);
}

TEST_F(ConnRelay, SessionFallsBackToTheRelayWhenDirectTrafficIsBlocked) {
  // connect_over_relay cuts the direct link, so the session can only come up over the relay.
  ASSERT_NO_FATAL_FAILURE(connect_over_relay());
  EXPECT_EQ(status().path_kind, TESK_PATH_RELAY);
  tesk_client_status st = status();
  EXPECT_TRUE(tesk_rv_endpoint_equal(&st.endpoint, &relay_ep));
  EXPECT_FALSE(has_path(host_public, TESK_PATH_P2P));

  ASSERT_TRUE(viewer->send_app(session(), 16, 300, 0x11));
  net.run_for_ms(20);
  ASSERT_EQ(host->received.size(), 1u);
  tesk_session_info info;
  // The host's own view of the session also reports the relay path.
  ASSERT_EQ(tesk_host_session_info_get(host->obj, host->received[0].session, &info), 0);
  EXPECT_EQ(info.path_kind, TESK_PATH_RELAY);
  ASSERT_TRUE(host->send_app(host->received[0].session, 17, 200, 0x22));
  net.run_for_ms(20);
  ASSERT_FALSE(viewer->received.empty());
  EXPECT_EQ(viewer->received.back().data.size(), 200u);
}

TEST_F(ConnRelay, RelayModesDecideWhatTheViewerSends) {
  struct Case {
    int mode;
    bool punches;
    bool binds;
    int path_kind;
  } cases[] = {
      {TESK_RELAY_ALLOWED, true, true, TESK_PATH_P2P},
      {TESK_RELAY_NEVER, true, false, TESK_PATH_P2P},
      {TESK_RELAY_ONLY, false, true, TESK_PATH_RELAY},
  };
  // Each mode starts from fresh nodes and an empty record of datagrams, so the punch and bind
  // counts belong to that mode only.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    seen.clear();
    viewer.reset();
    host.reset();
    make_host();
    ASSERT_TRUE(registered());
    make_viewer(c.mode);
    ASSERT_EQ(tesk_client_connect(viewer->obj), 0);
    ASSERT_TRUE(session_up());
    net.run_for_ms(3000);
    EXPECT_EQ(sent_of(viewer->id, TESK_PKT_RV_PUNCH) > 0, c.punches);
    EXPECT_EQ(sent_of(viewer->id, TESK_PKT_RV_BIND) > 0, c.binds);
    EXPECT_EQ(status().path_kind, c.path_kind);
    // Host punches reach the viewer in every mode; only ONLY ignores them.
    EXPECT_EQ(has_path(host_public, TESK_PATH_P2P), c.mode != TESK_RELAY_ONLY);
  }
}

TEST_F(ConnRelay, RelayLostAndFoundAgain) {
  ASSERT_NO_FATAL_FAILURE(connect_over_relay());
  ASSERT_EQ(status().path_kind, TESK_PATH_RELAY);
  // The first allocation's id is kept so a new allocation can be told apart from it later.
  uint32_t first_alloc = relay->relay.allocations().at(0).id;
  ASSERT_TRUE(net.run_until([&] { return logged(host->log, "connected via Relay"); }, 1000));

  // The relay stops answering: the viewer's BINDs go unanswered, and after a
  // few of them the server is looked up afresh.
  relay->relay.set_silent(true);
  size_t mark = seen.size();
  ASSERT_TRUE(net.run_until([&] { return logged(viewer->log, "stopped answering binds"); }, 30000));
  int binds = sent_of(viewer->id, TESK_PKT_RV_BIND, nullptr, mark);
  // The viewer sends 5 or 6 unanswered BINDs before it logs that the relay stopped answering them.
  EXPECT_GE(binds, 5);
  EXPECT_LE(binds, 6);
  net.run_for_ms(1500);
  // Within 1.5 s of giving up, the viewer sends a fresh lookup.
  EXPECT_GT(sent_of(viewer->id, TESK_PKT_RV_LOOK, nullptr, mark), 0);

  relay->relay.set_silent(false);
  // Waits for an allocation with a new id that both sides have bound.
  ASSERT_TRUE(net.run_until(
      [&] {
        for (const auto &a : relay->relay.allocations())
          if (a.id != first_alloc && a.bound[0] && a.bound[1]) return true;
        return false;
      },
      15000));
  viewer->received.clear();
  host->received.clear();
  ASSERT_TRUE(viewer->send_app(session(), 16, 64));
  net.run_for_ms(50);
  ASSERT_EQ(host->received.size(), 1u);
  ASSERT_TRUE(host->send_app(host->received[0].session, 16, 64));
  net.run_for_ms(50);
  EXPECT_EQ(viewer->received.size(), 1u);
}

TEST_F(ConnRelay, ForgottenAllocationIsRebuiltByBothSides) {
  ASSERT_NO_FATAL_FAILURE(connect_over_relay());
  ASSERT_TRUE(net.run_until([&] { return logged(host->log, "connected via Relay"); }, 1000));
  relay->relay.forget_allocations();
  // The next refresh gets a failing BOUND: the viewer looks up again at once
  // and the host clears the allocation and takes the new PEER.
  ASSERT_TRUE(net.run_until(
      [&] {
        auto all = relay->relay.allocations();
        // After the relay forgot everything, exactly one allocation must exist again, bound by
        // both sides.
        return all.size() == 1 && all[0].bound[0] && all[0].bound[1];
      },
      20000));
  host->received.clear();
  ASSERT_TRUE(viewer->send_app(session(), 16, 64));
  net.run_for_ms(50);
  EXPECT_EQ(host->received.size(), 1u);

}

// Messages forged with a wrong network key or a damaged code, from the
// relay's own endpoint, change nothing and are not answered.
TEST_F(ConnRelay, BadCodeOrWrongNetworkKeyProducesNothing) {
  make_host();
  make_viewer();
  // With both relay links cut, only the injected messages reach the nodes.
  net.set_up(host_relay_link, false);
  net.set_up(viewer_relay_link, false);
  ASSERT_EQ(tesk_client_connect(viewer->obj), 0);

  tesk_rv_msg regd = {};
  regd.type = TESK_PKT_RV_REGD;
  regd.endpoint_a = host_public;
  tesk_rv_msg chal = {};
  chal.type = TESK_PKT_RV_CHAL;
  // The challenge carries the relay's real public key, so only the bad code or the wrong key can
  // make it fail.
  memcpy(chal.key, relay->relay.public_key(), 32);
  chal.token_a[0] = 1;
  tesk_rv_msg peer = {};
  peer.type = TESK_PKT_RV_PEER;
  peer.endpoint_b = viewer_public;
  peer.alloc_id = 7;
  peer.punch_token[0] = 9;
  tesk_rv_msg reply = {};
  reply.type = TESK_PKT_RV_REPLY;
  memcpy(reply.key, host_id.public_key, 32);
  reply.endpoint_b = host_public;
  reply.alloc_id = 7;
  tesk_rv_msg err = {};
  err.type = TESK_PKT_RV_ERR;
  err.status = 1;

  struct Case {
    const char *what;
    bool to_host;
    tesk_rv_msg msg;
  } cases[] = {{"regd", true, regd}, {"chal", true, chal}, {"peer", true, peer}, {"reply", false, reply},
               {"err", false, err}};
  net.run_for_ms(100);
  for (const Case &c : cases) {
    // With forge 0 the last byte of a correctly keyed message is flipped; with forge 1 the message
    // is encoded with another key.
    for (int forge = 0; forge < 2; ++forge) {
      SCOPED_TRACE(std::string(c.what) + (forge ? " wrong key" : " bad code"));
      tesk_rv_msg m = c.msg;
      if (!c.to_host) {  // answers must echo the viewer's request id to count at all
        const std::vector<tesk_rv_msg> looks = viewer_looks();
        if (!looks.empty()) m.request_id = looks.back().request_id;
      }
      std::vector<uint8_t> d = server_msg(m, forge ? "another-key" : network_key);
      ASSERT_FALSE(d.empty());
      if (!forge) d.back() ^= 1;
      size_t mark = seen.size();
      // Event counts are taken before each injection, and neither node may gain an event from it.
      size_t host_events = host->events.size(), viewer_events = viewer->events.size();
      net.inject(c.to_host ? host->id : viewer->id, relay_ep, d);
      net.run_for_ms(30);
      EXPECT_EQ(host->events.size(), host_events);
      EXPECT_EQ(viewer->events.size(), viewer_events);
      // No answer: no registration with a proof, no punches, no binds.
      EXPECT_EQ(sent_of(host->id, TESK_PKT_RV_PUNCH, nullptr, mark), 0);
      EXPECT_EQ(sent_of(host->id, TESK_PKT_RV_BIND, nullptr, mark), 0);
      EXPECT_EQ(sent_of(viewer->id, TESK_PKT_RV_PUNCH, nullptr, mark), 0);
      EXPECT_EQ(sent_of(viewer->id, TESK_PKT_RV_BIND, nullptr, mark), 0);
    }
  }
  tesk_server_status st;
  tesk_host_server_status(host->obj, 0, &st);
  // After every forged message the host is still unregistered and the viewer has no paths.
  EXPECT_EQ(st.registered, 0);
  EXPECT_EQ(status().path_count, 0);
}

TEST_F(ConnRelay, PunchFromAnUnlistedEndpointAddsNoPath) {
  ASSERT_NO_FATAL_FAILURE(connect_over_relay());
  tesk_rv_msg reply;
  // Takes the punch token from the relay's last REPLY, so the forged punch carries the token the
  // viewer expects.
  ASSERT_TRUE(last_from_relay(viewer->id, TESK_PKT_RV_REPLY, &reply));

  tesk_rv_msg punch = {};
  punch.type = TESK_PKT_RV_PUNCH;
  memcpy(punch.punch_token, reply.punch_token, 16);
  punch.request_id = 1;
  std::vector<uint8_t> d(64);
  d.resize(tesk_rv_encode(d.data(), d.size(), nullptr, &punch));
  const tesk_rv_endpoint forger = endpoint("203.0.113.66:5000");
  int before = status().path_count;
  size_t mark = seen.size();
  // The same punch from an endpoint the relay never listed adds no path and draws no punch reply,
  // probe or type-0 packet.
  net.inject(viewer->id, forger, d);
  net.run_for_ms(30);
  EXPECT_EQ(status().path_count, before);
  EXPECT_FALSE(has_path(forger, TESK_PATH_P2P));
  EXPECT_EQ(sent_of(viewer->id, TESK_PKT_RV_PUNCH_REPLY, &forger, mark), 0);
  EXPECT_EQ(sent_of(viewer->id, TESK_PKT_PROBE, &forger, mark) + sent_of(viewer->id, 0, &forger, mark), 0);

  // The same punch from the endpoint the relay listed opens the P2P path.
  net.inject(viewer->id, host_public, d);
  net.run_for_ms(30);
  EXPECT_TRUE(has_path(host_public, TESK_PATH_P2P));
  // The punch from the listed endpoint draws exactly one punch reply.
  EXPECT_EQ(sent_of(viewer->id, TESK_PKT_RV_PUNCH_REPLY, &host_public, mark), 1);
}

TEST_F(ConnRelay, HostLimitsPeerNoticesAndPunchesOnlyItsViewersLanEndpoints) {
  make_host();
  ASSERT_TRUE(registered());
  size_t mark = seen.size();
  const tesk_rv_endpoint victim = endpoint("192.0.2.99:80");
  // Twenty PEER notices with distinct allocation ids arrive at once. Only 8 are taken, and the
  // rest are not logged as allocations.
  for (uint32_t i = 1; i <= 20; ++i) {
    tesk_rv_msg peer = {};
    peer.type = TESK_PKT_RV_PEER;
    peer.alloc_id = i;
    peer.endpoint_b = endpoint(("198.51.100." + std::to_string(i) + ":4000").c_str());
    peer.endpoint_count = 2;
    peer.endpoints[0] = victim;                          // not LAN class: never punched
    peer.endpoints[1] = endpoint("10.1.1.1:4000");       // LAN class: punched
    peer.punch_token[0] = uint8_t(i);
    peer.token_a[0] = uint8_t(i);
    net.inject(host->id, relay_ep, server_msg(peer, network_key));
  }
  net.run_for_ms(10);
  int taken = 0;
  for (const auto &l : host->log) taken += l.find("relay allocation") != std::string::npos;
  EXPECT_EQ(taken, 8);
  EXPECT_EQ(sent_of(host->id, TESK_PKT_RV_PUNCH, &victim, mark), 0);
  EXPECT_GT(sent_of(host->id, TESK_PKT_RV_PUNCH, nullptr, mark), 0);
  // At most 16 endpoints are punched at a time.
  std::vector<tesk_rv_endpoint> targets;
  // Collects the distinct endpoints the host punched after the mark.
  for (size_t i = mark; i < seen.size(); ++i) {
    if (seen[i].from_node != host->id || seen[i].type() != TESK_PKT_RV_PUNCH) continue;
    bool known = false;
    for (const auto &t : targets) known = known || tesk_rv_endpoint_equal(&t, &seen[i].to);
    if (!known) targets.push_back(seen[i].to);
  }
  EXPECT_LE(targets.size(), 16u);
}

TEST_F(ConnRelay, AllocationInUseKeepsBindingWhenANewOneArrives) {
  ASSERT_NO_FATAL_FAILURE(connect_over_relay());
  uint32_t used_alloc = relay->relay.allocations().at(0).id;

  // Another viewer's lookup: a PEER for a new allocation.
  tesk_rv_msg peer = {};
  peer.type = TESK_PKT_RV_PEER;
  // Adding 1000 makes sure the new allocation's id differs from the one in use.
  peer.alloc_id = used_alloc + 1000;
  peer.endpoint_b = endpoint("198.51.100.200:4000");
  peer.punch_token[0] = 1;
  net.inject(host->id, relay_ep, server_msg(peer, network_key));
  size_t mark = seen.size();
  // 40 s of fake time allows for several BIND refreshes on each allocation.
  net.run_for_ms(40000);
  int old_binds = 0, new_binds = 0;
  for (size_t i = mark; i < seen.size(); ++i) {
    tesk_rv_msg m;
    if (seen[i].from_node != host->id || seen[i].type() != TESK_PKT_RV_BIND ||
        tesk_rv_decode(seen[i].data.data(), seen[i].data.size(), relay->relay.net_key(), &m) != 0)
      continue;
    old_binds += m.alloc_id == used_alloc;
    new_binds += m.alloc_id == peer.alloc_id;
  }
  // The allocation in use keeps being bound, at least twice, alongside the new one.
  EXPECT_GE(old_binds, 2);

  EXPECT_GE(new_binds, 1);
  host->received.clear();
  // Traffic still flows over the allocation in use.
  ASSERT_TRUE(viewer->send_app(session(), 16, 64));
  net.run_for_ms(50);
  EXPECT_EQ(host->received.size(), 1u);
}

TEST_F(ConnRelay, RelayListChangesKeepMatchingRegistrations) {
  make_host();
  ASSERT_TRUE(registered());
  tesk_relay_config same = relays(network_key);
  // Setting the same relay list again keeps the existing registration and only logs the server
  // count.
  tesk_host_set_relay(host->obj, &same);
  tesk_server_status st;
  tesk_host_server_status(host->obj, 0, &st);
  EXPECT_EQ(st.registered, 1);
  EXPECT_TRUE(logged(host->log, "relay servers: 1"));

  // Another port is another server: the registration starts over.
  tesk_relay_config moved{};
  ASSERT_EQ(tesk_relay_server_set(&moved.servers[0], "198.18.0.1", 9878,
                                  reinterpret_cast<const uint8_t *>(network_key.data()), network_key.size()),
            0);
  moved.count = 1;
  tesk_host_set_relay(host->obj, &moved);
  tesk_host_server_status(host->obj, 0, &st);
  EXPECT_EQ(st.registered, 0);
  // Only the port differs, yet the status now shows the new port and no registration.
  EXPECT_EQ(st.port, 9878);

  // New LAN endpoints are registered at once.
  tesk_host_set_relay(host->obj, &same);
  ASSERT_TRUE(net.run_until([&] { return host->count(TESK_EV_REGISTERED) >= 2; }, 10000));
  size_t mark = seen.size();
  const tesk_rv_endpoint lan2 = endpoint("192.168.7.7:9876");
  tesk_host_set_lan_endpoints(host->obj, &lan2, 1);
  net.run_for_ms(300);
  // A new LAN endpoint leads to exactly one REG within 300 ms, without waiting for the next
  // refresh.
  EXPECT_EQ(sent_of(host->id, TESK_PKT_RV_REG, nullptr, mark), 1);
  EXPECT_TRUE(relay->relay.is_registered(key_id()));
}

}  // namespace
}  // namespace zz_test
