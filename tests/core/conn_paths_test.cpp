// Path choice of the viewer on the fake clock: settle, silence and hold times.
#include <algorithm>
#include <cstring>

#include "core/conn_fixture.h"
#include "core/conn_relay_fixture.h"

namespace zz_test {
namespace {

// Adds a second pair of LAN endpoints for a second link, and current(), which gives the text of
// the viewer's current endpoint.
class ConnPaths : public ConnFixture {
 protected:
  const tesk_rv_endpoint host_lan2 = endpoint("10.0.0.10:9876");
  const tesk_rv_endpoint viewer_lan2 = endpoint("10.0.0.20:50000");

  std::string current() { return endpoint_text(status(*viewer).endpoint); }

};

// One case of the same-kind test: the round trip of the first link and of the late link, when the
// late link comes up in ms, and whether the viewer is expected to move to it.
struct SameKindCase {
  const char *name;
  uint64_t first_rtt_us;
  uint64_t late_rtt_us;
  uint64_t late_up_ms;
  bool switches;
};

TEST_F(ConnPaths, ABetterPathOfTheSameKindIsTakenOnlyWhileSettling) {
  // 20 to 15 ms at 100 ms is a 5 ms gain during settling and switches. 1.4 to 1.0 ms gains only
  // 0.4 ms, under the 0.5 ms gap, and does not. At 2500 ms settling is over, so even 5 ms does not
  // pull the viewer off 20 ms.
  const SameKindCase cases[] = {
      {"15 ms beats 20 ms while settling", 20000, 15000, 100, true},
      {"1.0 ms is not better than 1.4 ms (gap under 0.5 ms)", 1400, 1000, 100, false},
      {"15 ms after settling stays on 20 ms", 20000, 15000, 2500, false},
      {"5 ms after settling stays on 20 ms", 20000, 5000, 2500, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own clock, network and nodes, so no state from an earlier case carries
    // over.
    FakeClock clock2;
    ConnNet net2(clock2);
    HostNode h(net2, host_id, {viewer_id});
    ClientNode v(net2, viewer_id, host_id.public_key);
    int first = net2.link(v.id, viewer_lan, h.id, host_lan);
    int late = net2.link(v.id, viewer_lan2, h.id, host_lan2);
    // Each direction gets half the round trip: a 20000 µs RTT becomes a 10000 µs delay each way.
    net2.set_delay(first, c.first_rtt_us / 2);
    net2.set_delay(late, c.late_rtt_us / 2);
    // The late link starts down, so the session always comes up on the first one.
    net2.set_up(late, false);
    tesk_client_add_candidate(v.obj, &host_lan, 0);
    tesk_client_add_candidate(v.obj, &host_lan2, 0);
    tesk_client_connect(v.obj);
    ASSERT_TRUE(net2.run_until([&] { return v.count(TESK_EV_SESSION_UP) == 1; }, 1000));
    // The predicate is always false, so this only advances the clock. The length is late_up_ms
    // minus the ms already counted by (now - 1000000)/1000, which brings the late link up at
    // late_up_ms on that scale.
    net2.run_until([] { return false; }, c.late_up_ms - (net2.now() - 1000000) / 1000);
    net2.set_up(late, true);
    net2.run_for_ms(6000);
    tesk_client_status st;
    tesk_client_status_get(v.obj, &st);
    EXPECT_EQ(endpoint_text(st.endpoint), c.switches ? "10.0.0.10:9876" : "192.168.1.10:9876");
    // The late path is alive in every case, so staying put is a choice and not a failed probe.
    EXPECT_EQ(st.paths[1].alive, 1);
    EXPECT_EQ(v.count(TESK_EV_PATH), c.switches ? 1 : 0);
  }
}

TEST_F(ConnPaths, ALanPathIsTakenAtOnceWhileSettlingAndAfterTheHoldTimeLater) {
  struct Case {
    const char *name;
    uint64_t lan_up_ms;
    uint64_t earliest_ms;  // after the LAN link came up
    uint64_t latest_ms;
  };
  // At 300 ms the LAN link appears inside the settle time and must be taken within 500 ms. At 4000
  // ms it appears after settling and is taken only after the hold time, 3000 to 3700 ms later.
  const Case cases[] = {
      {"within the settle time", 300, 0, 500},
      {"after the settle time", 4000, 3000, 3700},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock2;
    ConnNet net2(clock2);
    HostNode h(net2, host_id, {viewer_id});
    ClientNode v(net2, viewer_id, host_id.public_key);
    int lan = net2.link(v.id, viewer_lan, h.id, host_lan);
    // The public link stays up, so the session first comes up on the Direct path.
    net2.link(v.id, viewer_public, h.id, host_public);
    net2.set_up(lan, false);
    tesk_client_add_candidate(v.obj, &host_lan, 0);
    tesk_client_add_candidate(v.obj, &host_public, 0);
    const uint64_t start = clock2.now();
    tesk_client_connect(v.obj);
    // With an always-false predicate this just runs the fake clock for lan_up_ms.
    net2.run_until([] { return false; }, c.lan_up_ms);
    ASSERT_EQ(v.count(TESK_EV_SESSION_UP), 1);
    EXPECT_EQ(v.last(TESK_EV_SESSION_UP)->path_kind, TESK_PATH_DIRECT);
    net2.set_up(lan, true);
    const uint64_t up = clock2.now();
    // Confirms that exactly lan_up_ms has passed since connect, so `took` is measured from the
    // moment the link came up.
    ASSERT_EQ(up - start, c.lan_up_ms * 1000);
    ASSERT_TRUE(net2.run_until([&] { return v.count(TESK_EV_PATH) == 1; }, 6000));
    const uint64_t took = (clock2.now() - up) / 1000;
    EXPECT_GE(took, c.earliest_ms);
    EXPECT_LE(took, c.latest_ms);
    EXPECT_EQ(v.last(TESK_EV_PATH)->path_kind, TESK_PATH_LAN);
    // The host follows the viewer's flagged probe onto the new path.
    ASSERT_TRUE(net2.run_until([&] { return h.count(TESK_EV_PATH) == 1; }, 500));
    EXPECT_EQ(h.last(TESK_EV_PATH)->path_kind, TESK_PATH_LAN);
  }
}

TEST_F(ConnPaths, ASilentCurrentPathIsLeftForAnAliveOne) {
  make_host();
  make_viewer(true);
  tesk_client_connect(viewer->obj);
  ASSERT_TRUE(session_up(*viewer));
  const uint32_t sid = first_session(*viewer);
  // 3000 ms takes the session past the settle time, so only the silence rule can move it off the
  // LAN path.
  net.run_for_ms(3000);
  ASSERT_EQ(current(), "192.168.1.10:9876");
  net.set_up(lan_link, false);
  const uint64_t cut = net.now();
  ASSERT_TRUE(net.run_until([&] { return viewer->count(TESK_EV_PATH) == 1; }, 3000));
  const uint64_t after = net.now() - cut;
  EXPECT_GT(after, 700000u);  // the silence time counts from the last packet heard
  // The switch must come within 1.5 s of the cut.
  EXPECT_LE(after, 1500000u);
  EXPECT_EQ(viewer->last(TESK_EV_PATH)->path_kind, TESK_PATH_DIRECT);
  EXPECT_EQ(viewer->last(TESK_EV_PATH)->session_id, sid);
  EXPECT_NE(std::find_if(viewer->log.begin(), viewer->log.end(),
                         [](const std::string &l) { return l.find("current path went silent") != std::string::npos; }),
            viewer->log.end());
  // The host is waited on as well, so its next send must use the new path.
  ASSERT_TRUE(net.run_until([&] { return host->count(TESK_EV_PATH) == 1; }, 500));
  viewer->received.clear();
  ASSERT_TRUE(host->send_app(sid, TESK_PKT_VIDEO_SHARD, 200));
  net.run_for_ms(10);
  ASSERT_EQ(viewer->received.size(), 1u);
  EXPECT_EQ(viewer->received[0].path_kind, TESK_PATH_DIRECT);
}

// The real-time fallback check of the end-to-end suite in simulated time: a
// Direct session whose relay path stands by alive moves to the relay within
// two seconds of the Direct traffic stopping, and the host follows.
using ConnPathsRelay = RelayFixture;

TEST_F(ConnPathsRelay, ASilentDirectPathIsLeftForTheAliveRelayWithinTwoSeconds) {
  make_host();
  ASSERT_TRUE(registered());
  make_viewer();
  ASSERT_EQ(tesk_client_add_candidate(viewer->obj, &host_public, 0), 0);
  ASSERT_EQ(tesk_client_connect(viewer->obj), 0);
  ASSERT_TRUE(session_up());
  const uint32_t sid = session();
  EXPECT_EQ(viewer->last(TESK_EV_SESSION_UP)->path_kind, TESK_PATH_DIRECT);
  // Scans every path slot for a relay path that is marked alive.
  auto relay_alive = [&] {
    const tesk_client_status st = status();
    for (int i = 0; i < st.path_count; ++i)
      if (st.paths[i].kind == TESK_PATH_RELAY && st.paths[i].alive) return true;
    return false;
  };
  ASSERT_TRUE(net.run_until(relay_alive, 10000)) << "the relay path never came up beside the Direct one";
  net.run_for_ms(3000);  // past the settle time, so only the silence rule can move it
  ASSERT_EQ(status().path_kind, TESK_PATH_DIRECT);
  ASSERT_EQ(viewer->count(TESK_EV_PATH), 0);

  net.set_up(direct_link, false);
  const uint64_t cut = net.now();
  ASSERT_TRUE(net.run_until([&] { return viewer->count(TESK_EV_PATH) == 1; }, 10000)) << "never left the silent path";
  // 2000000 µs is the two-second bound, and the message reports the actual delay in ms.
  EXPECT_LE(net.now() - cut, 2000000u) << "the relay was taken " << (net.now() - cut) / 1000 << " ms after the cut";
  EXPECT_EQ(viewer->last(TESK_EV_PATH)->path_kind, TESK_PATH_RELAY);
  EXPECT_EQ(viewer->last(TESK_EV_PATH)->session_id, sid);

  // The session carries on over the relay, both ways.
  ASSERT_TRUE(net.run_until([&] { return host->count(TESK_EV_PATH) >= 1; }, 2000));
  EXPECT_EQ(host->last(TESK_EV_PATH)->path_kind, TESK_PATH_RELAY);
  viewer->received.clear();
  host->received.clear();
  ASSERT_TRUE(viewer->send_app(sid, 16, 100));
  net.run_for_ms(50);
  ASSERT_EQ(host->received.size(), 1u);
  ASSERT_TRUE(host->send_app(host->received[0].session, 17, 200));
  net.run_for_ms(50);
  ASSERT_EQ(viewer->received.size(), 1u);
  EXPECT_EQ(viewer->received[0].path_kind, TESK_PATH_RELAY);
}

TEST_F(ConnPaths, WithNothingAliveTheHighestOtherKindIsTriedAndTheOldPathLosesItsConfirmation) {
  make_host();
  make_viewer(true);
  // With Direct down from the start, the session comes up on the LAN path and the Direct path is
  // never confirmed.
  net.set_up(direct_link, false);
  tesk_client_connect(viewer->obj);
  ASSERT_TRUE(session_up(*viewer));
  net.run_for_ms(3000);
  EXPECT_EQ(status(*viewer).paths[1].alive, 0);
  // Cutting the LAN link as well leaves nothing alive. The viewer still moves to Direct, the
  // highest other kind, and the LAN path's alive flag is cleared.
  net.set_up(lan_link, false);
  ASSERT_TRUE(net.run_until([&] { return viewer->count(TESK_EV_PATH) == 1; }, 3000));
  EXPECT_EQ(viewer->last(TESK_EV_PATH)->path_kind, TESK_PATH_DIRECT);
  EXPECT_EQ(status(*viewer).paths[0].alive, 0);
  // Once the Direct path answers, traffic flows there.
  net.set_up(direct_link, true);
  ASSERT_TRUE(net.run_until([&] { return status(*viewer).paths[1].alive == 1; }, 2000));
  ASSERT_TRUE(net.run_until([&] { return host->count(TESK_EV_PATH) == 1; }, 1000));
  EXPECT_EQ(host->last(TESK_EV_PATH)->path_kind, TESK_PATH_DIRECT);
}

TEST_F(ConnPaths, ProbeRatesFollowThePathState) {
  // A path that never answers is probed every 200 ms; one that stopped
  // answering every second once the settle time is over.
  make_host();
  make_viewer(true);
  net.set_up(direct_link, false);
  std::vector<uint64_t> probes_direct;
  net.tap = [&](const Datagram &d) {
    // Counts only the viewer's datagrams to host_public whose byte 1 matches the tap's filter.
    if (d.from_node == viewer->id && tesk_rv_endpoint_equal(&d.to, &host_public) && d.data[1] == 2)
      probes_direct.push_back(net.now());
    return true;
  };
  tesk_client_connect(viewer->obj);
  ASSERT_TRUE(session_up(*viewer));
  net.run_for_ms(3000);
  probes_direct.clear();
  net.run_for_ms(2000);
  // 2000 ms at one probe per 200 ms gives about 10; the range 9 to 11 allows for where the window
  // edges fall.
  EXPECT_GE(probes_direct.size(), 9u);
  EXPECT_LE(probes_direct.size(), 11u);

  // One second up lets the Direct path answer; cutting it again makes it a path that stopped
  // answering rather than one that never did.
  net.set_up(direct_link, true);
  net.run_for_ms(1000);
  net.set_up(direct_link, false);
  net.run_for_ms(2000);
  probes_direct.clear();
  net.run_for_ms(3000);
  // 3000 ms at one probe per second gives about 3, so 2 to 4 are accepted.
  EXPECT_GE(probes_direct.size(), 2u);
  EXPECT_LE(probes_direct.size(), 4u);
}

TEST_F(ConnPaths, RelayOnlyModeNeverUsesOtherKinds) {
  make_host();
  make_viewer(false, [](tesk_client_config &c) { c.relay_mode = TESK_RELAY_ONLY; });
  tesk_client_connect(viewer->obj);
  net.run_for_ms(2000);
  // In relay-only mode the viewer puts no datagram at all on the network within 2 s, and path 0
  // never becomes alive.
  EXPECT_EQ(net.sent, 0u);
  EXPECT_EQ(status(*viewer).paths[0].alive, 0);
}

TEST_F(ConnPaths, AFullPathTableGivesUpTheLeastRecentlyHeardIdleSlot) {
  make_host();
  make_viewer(false);
  tesk_client_connect(viewer->obj);
  ASSERT_TRUE(session_up(*viewer));
  // Starts at 1 because the session's own path already takes a slot. Ports 1001 upward fill the
  // rest of the table.
  for (int i = 1; i < TESK_CLIENT_MAX_PATHS; ++i) {
    tesk_rv_endpoint ep = endpoint("203.0.113.77:1000");
    ep.port = uint16_t(1000 + i);
    ASSERT_EQ(tesk_client_add_candidate(viewer->obj, &ep, 0), 0) << i;
  }
  net.run_for_ms(500);
  tesk_rv_endpoint extra = endpoint("203.0.113.78:2000");
  // Adding to a full table still succeeds: an idle slot is given up for the new endpoint.
  ASSERT_EQ(tesk_client_add_candidate(viewer->obj, &extra, 0), 0);
  tesk_client_status st = status(*viewer);
  ASSERT_EQ(st.path_count, TESK_CLIENT_MAX_PATHS);
  EXPECT_TRUE(st.connected);
  EXPECT_EQ(endpoint_text(st.endpoint), "192.168.1.10:9876");
  EXPECT_EQ(endpoint_text(st.paths[0].endpoint), "192.168.1.10:9876");
  // Slot 1, the first candidate added (port 1001), is the one replaced. Slot 0, the current path,
  // stays, and slot 2 keeps port 1002.
  EXPECT_EQ(endpoint_text(st.paths[1].endpoint), "203.0.113.78:2000");
  EXPECT_EQ(endpoint_text(st.paths[2].endpoint), "203.0.113.77:1002");
  // The traffic still flows on the current path.
  viewer->received.clear();
  ASSERT_TRUE(host->send_app(first_session(*viewer), TESK_PKT_VIDEO_SHARD, 100));
  net.run_for_ms(10);
  EXPECT_EQ(viewer->received.size(), 1u);
}

}  // namespace
}  // namespace zz_test
