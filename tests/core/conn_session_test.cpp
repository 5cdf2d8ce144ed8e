// Viewer and host objects end to end over the in-memory network.
#include <algorithm>
#include <cstring>

#include "core/conn_fixture.h"

namespace zz_test {
namespace {

// Drives a real viewer and host through the fixture's in-memory network. The tests cover session
// setup over one or two paths, packets in both directions, rekeying with a grace period for old
// keys, admission decisions, several sessions per viewer, and delivery under loss and duplication.
// Each test builds its nodes with make_host and make_viewer or connect_session and starts the
// handshake. It then advances simulated time with run_until or run_for_ms before checking the
// events and packets each node recorded. Raw sealed datagrams are read at fixed offsets: the
// packet type is at byte 2 and the session id at bytes 4 to 7.
constexpr uint8_t kVideo = TESK_PKT_VIDEO_SHARD;
constexpr uint8_t kInput = TESK_PKT_INPUT;

class ConnSession : public ConnFixture {};

TEST_F(ConnSession, ComesUpOverOnePathAndCarriesPacketsBothWays) {
  make_host();
  make_viewer(false);
  ASSERT_EQ(tesk_client_connect(viewer->obj), 0);
  ASSERT_TRUE(session_up(*viewer));
  const uint32_t sid = first_session(*viewer);
  ASSERT_NE(sid, 0u);
  EXPECT_EQ(viewer->last(TESK_EV_SESSION_UP)->path_kind, TESK_PATH_LAN);
  EXPECT_STREQ(viewer->last(TESK_EV_SESSION_UP)->name, "host");

  // The first sealed packet from the viewer (a probe) opens the host's link.
  ASSERT_TRUE(net.run_until([&] { return host->count(TESK_EV_CLIENT_CONNECTED) == 1; }, 500));
  EXPECT_EQ(host->last(TESK_EV_CLIENT_CONNECTED)->session_id, sid);
  EXPECT_STREQ(host->last(TESK_EV_CLIENT_CONNECTED)->name, "viewer");

  // Session 0 is accepted and the host records the packet under sid, since the viewer holds only
  // this one session. The host flags the first of these packets with first set to 1 and the next
  // with 0.
  ASSERT_TRUE(viewer->send_app(0, kInput, 40, 0xAB));
  ASSERT_TRUE(viewer->send_app(sid, kInput, 60, 0xCD));
  ASSERT_TRUE(host->send_app(sid, kVideo, 1200, 0x11));
  net.run_for_ms(20);
  ASSERT_EQ(host->received.size(), 2u);
  EXPECT_EQ(host->received[0].session, sid);
  EXPECT_EQ(host->received[0].first, 1);
  EXPECT_EQ(host->received[1].first, 0);
  EXPECT_EQ(host->received[1].data.size(), 60u);
  // Byte 20 lies in the part send_app fills with the fill value, so it checks the payload and not
  // the header.
  EXPECT_EQ(host->received[1].data[20], 0xCD);
  ASSERT_EQ(viewer->received.size(), 1u);
  const AppPacket &got = viewer->received[0];
  EXPECT_EQ(got.session, sid);
  EXPECT_EQ(got.path_kind, TESK_PATH_LAN);
  ASSERT_EQ(got.data.size(), 1200u);
  uint32_t header_session;
  // Copies the session id out of bytes 4 to 7 with memcpy, which avoids an unaligned read of the
  // delivered buffer.
  memcpy(&header_session, got.data.data() + 4, 4);
  EXPECT_EQ(header_session, sid);  // little-endian host
  EXPECT_EQ(got.data[2], kVideo);
  EXPECT_EQ(got.data[1199], 0x11);
}

TEST_F(ConnSession, ComesUpOverSeveralPathsAndPrefersLan) {
  make_host();
  make_viewer(true);
  ASSERT_EQ(tesk_client_connect(viewer->obj), 0);
  ASSERT_TRUE(session_up(*viewer));
  // A full second lets the second path be probed too, so both report alive and path 1 has a
  // measured round-trip time, while LAN stays the chosen path.
  net.run_for_ms(1000);
  tesk_client_status st = status(*viewer);
  EXPECT_TRUE(st.connected);
  EXPECT_EQ(st.path_kind, TESK_PATH_LAN);
  EXPECT_EQ(st.max_datagram, 1400u);
  ASSERT_EQ(st.path_count, 2);
  EXPECT_EQ(st.paths[0].alive, 1);
  EXPECT_EQ(st.paths[1].alive, 1);
  EXPECT_GT(st.paths[1].rtt, 0u);
  // The host answered one hello over both paths yet holds one session.
  EXPECT_EQ(host->count(TESK_EV_CLIENT_CONNECTED), 1);
  ASSERT_TRUE(host->send_app(st.session_id, kVideo, 100));
  net.run_for_ms(10);
  ASSERT_EQ(viewer->received.size(), 1u);
  EXPECT_EQ(viewer->received[0].path_kind, TESK_PATH_LAN);
}

TEST_F(ConnSession, SealBeforeASessionIsUpGivesNothing) {
  make_host();
  make_viewer(false);
  // A hand-built plaintext keyframe request. With no session up, both seal calls must write
  // nothing and return 0, even for an arbitrary session id such as 1234.
  uint8_t plain[8] = {TESK_MAGIC, TESK_VERSION_PLAIN, TESK_PKT_KEYFRAME_REQUEST, 0, 0, 0, 0, 0};
  uint8_t out[64];
  EXPECT_EQ(tesk_client_seal(viewer->obj, 0, plain, sizeof plain, out, sizeof out, nullptr), 0u);
  EXPECT_EQ(tesk_host_seal(host->obj, 1234, plain, sizeof plain, out, sizeof out, nullptr), 0u);
}

}  // namespace
}  // namespace zz_test

namespace zz_test {
namespace {

// Reads the session id a sealed datagram carries on the wire, bytes 4 to 7, in host byte order.
uint32_t wire_session(const std::vector<uint8_t> &sealed) {
  uint32_t id;
  memcpy(&id, sealed.data() + 4, 4);
  return id;
}

class ConnRekey : public ConnFixture {};

TEST_F(ConnRekey, OldKeysOpenForFiveSecondsAndTheLinkIdStays) {
  uint32_t sid = 0;
  ASSERT_NO_FATAL_FAILURE(connect_session(false, &sid));

  // Both helpers seal without sending, so their bytes can be held back and injected later as
  // delayed traffic.
  auto by_host = [&](uint8_t fill) { return host->sealed(sid, TESK_PKT_VIDEO_SHARD, 100, fill); };
  auto by_viewer = [&](uint8_t fill) { return viewer->sealed(sid, TESK_PKT_INPUT, 50, fill); };

  // Packets sealed before the rekey and held back by the network.
  std::vector<uint8_t> host_early = by_host(1), host_late = by_host(2);
  std::vector<uint8_t> viewer_early = by_viewer(3), viewer_late = by_viewer(4);
  ASSERT_EQ(wire_session(host_early), sid);

  // The viewer starts the rekey, and the run waits up to 2000 ms for both sides to report it; both
  // report the unchanged sid.
  tesk_client_rekey(viewer->obj);
  ASSERT_TRUE(net.run_until(
      [&] { return viewer->count(TESK_EV_REKEYED) == 1 && host->count(TESK_EV_REKEYED) == 1; }, 2000));
  EXPECT_EQ(viewer->last(TESK_EV_REKEYED)->session_id, sid);
  EXPECT_EQ(host->last(TESK_EV_REKEYED)->session_id, sid);
  std::vector<uint8_t> host_new = by_host(5);
  // Under the new keys the id written on the wire differs from sid, yet received packets are still
  // reported under sid.
  EXPECT_NE(wire_session(host_new), sid);
  EXPECT_NE(wire_session(by_viewer(6)), sid);

  // One second after the rekey, inside the five-second window, the new-key packet and the old-key
  // packets from both sides all open. viewer received[1] is host_early, whose fill is 1.
  net.run_for_ms(1000);
  viewer->received.clear();
  host->received.clear();
  net.inject(viewer->id, host_lan, host_new);
  net.inject(viewer->id, host_lan, host_early);
  net.inject(host->id, viewer_lan, viewer_early);
  net.run_for_ms(5);
  ASSERT_EQ(viewer->received.size(), 2u);
  EXPECT_EQ(viewer->received[0].session, sid);
  EXPECT_EQ(viewer->received[1].session, sid);
  EXPECT_EQ(viewer->received[1].data[20], 1);
  ASSERT_EQ(host->received.size(), 1u);
  EXPECT_EQ(host->received[0].session, sid);

  // Another 5000 ms puts the clock about six seconds past the rekey, so the held-back old-key
  // packets are now dropped on both sides.
  net.run_for_ms(5000);
  viewer->received.clear();
  host->received.clear();
  net.inject(viewer->id, host_lan, host_late);
  net.inject(host->id, viewer_lan, viewer_late);
  net.run_for_ms(5);
  EXPECT_TRUE(viewer->received.empty());
  EXPECT_TRUE(host->received.empty());
  // The session itself carries on under the new keys.
  ASSERT_TRUE(host->send_app(sid, TESK_PKT_VIDEO_SHARD, 300));
  net.run_for_ms(5);
  EXPECT_EQ(viewer->received.size(), 1u);
}

TEST_F(ConnRekey, StartsAfterThePacketBudgetAndSurvivesALostRekeyDone) {
  make_host();
  // A budget of 20 packets means the 25 sends below cross it and start a rekey with no explicit
  // call.
  make_viewer(false, [](tesk_client_config &c) { c.rekey_packets = 20; });
  tesk_client_connect(viewer->obj);
  ASSERT_TRUE(session_up(*viewer));
  const uint32_t sid = first_session(*viewer);
  // Lose the host's first REKEY_DONE: the viewer repeats REKEY until one arrives.
  int rekey_done_dropped = 0;
  // Drops only the first 36-byte REKEY_DONE datagram from the host; returning true passes
  // everything else.
  net.tap = [&](const Datagram &d) {
    if (d.from_node == host->id && d.data.size() == 12 + 24 && d.data[2] == TESK_PKT_REKEY_DONE &&
        rekey_done_dropped == 0) {
      ++rekey_done_dropped;
      return false;
    }
    return true;
  };
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(viewer->send_app(sid, TESK_PKT_INPUT, 30));
  ASSERT_TRUE(net.run_until([&] { return viewer->count(TESK_EV_REKEYED) == 1; }, 3000));
  EXPECT_EQ(rekey_done_dropped, 1);
  EXPECT_EQ(host->count(TESK_EV_REKEYED), 1);
  // A single SESSION_UP shows the lost reply was recovered by repeating REKEY, not by a new
  // handshake.
  EXPECT_EQ(viewer->count(TESK_EV_SESSION_UP), 1);
}

class ConnAdmission : public ConnFixture {};

TEST_F(ConnAdmission, UnknownDeviceIsRejected) {
  // The host's device list holds only a freshly made key, so the viewer's identity is unknown to
  // it.
  make_host(nullptr, {make_keypair()});
  make_viewer(false);
  tesk_client_connect(viewer->obj);
  ASSERT_TRUE(net.run_until([&] { return viewer->count(TESK_EV_REJECTED) >= 1; }, 1000));
  EXPECT_EQ(viewer->last(TESK_EV_REJECTED)->reason, TESK_REJECT_UNKNOWN_DEVICE);
  ASSERT_EQ(host->count(TESK_EV_CLIENT_REJECTED), 1);
  const tesk_event *ev = host->last(TESK_EV_CLIENT_REJECTED);
  EXPECT_EQ(ev->reason, TESK_REJECT_UNKNOWN_DEVICE);
  // The host's report names the refused viewer by its public key and by the address its hello came
  // from.
  EXPECT_EQ(memcmp(ev->key, viewer_id.public_key, 32), 0);
  EXPECT_EQ(endpoint_text(ev->endpoint), "192.168.1.20:50000");
  net.run_for_ms(3000);
  EXPECT_EQ(viewer->count(TESK_EV_SESSION_UP), 0);
  // The viewer keeps trying; the owner decides when to give up.
  EXPECT_GT(viewer->count(TESK_EV_REJECTED), 3);
}

TEST_F(ConnAdmission, BusyWhileAnotherDeviceIsActive) {
  tesk_keypair other_id = make_keypair();
  // Both devices are allowed, so the second is refused only because the first holds the host.
  make_host(nullptr, {viewer_id, other_id});
  make_viewer(false);
  tesk_client_connect(viewer->obj);
  ASSERT_TRUE(session_up(*viewer));

  ClientNode other(net, other_id, host_id.public_key);
  const tesk_rv_endpoint other_lan = endpoint("192.168.1.21:50000");
  net.link(other.id, other_lan, host->id, host_lan);
  tesk_client_add_candidate(other.obj, &host_lan, 0);
  tesk_client_connect(other.obj);
  ASSERT_TRUE(net.run_until([&] { return other.count(TESK_EV_REJECTED) >= 1; }, 1000));
  EXPECT_EQ(other.last(TESK_EV_REJECTED)->reason, TESK_REJECT_BUSY);
  net.run_for_ms(2000);
  EXPECT_EQ(other.count(TESK_EV_SESSION_UP), 0);

  // Closing the viewer's session frees the host. The other device keeps retrying, and its session
  // comes up 2.5 to 3.6 s later; the clock counts microseconds, hence 2500000 and 3600000.
  tesk_client_session_close(viewer->obj, 0);
  const uint64_t closed = net.now();
  ASSERT_TRUE(session_up(other, 1, 5000));
  EXPECT_GE(net.now() - closed, 2500000u);
  EXPECT_LE(net.now() - closed, 3600000u);
}

TEST_F(ConnAdmission, ReplayedHelloIsAnsweredFromTheCache) {
  make_host();
  make_viewer(false);
  std::vector<uint8_t> hello;
  std::vector<std::vector<uint8_t>> answers;
  // Records the first hello seen and every handshake response, so the hello can be replayed byte
  // for byte and the answers compared.
  net.tap = [&](const Datagram &d) {
    if (d.data.size() > 2 && d.data[2] == TESK_PKT_HS_INIT && hello.empty()) hello = d.data;
    if (d.data.size() > 2 && d.data[2] == TESK_PKT_HS_RESP) answers.push_back(d.data);
    return true;
  };
  tesk_client_connect(viewer->obj);
  ASSERT_TRUE(session_up(*viewer));
  ASSERT_TRUE(net.run_until([&] { return host->count(TESK_EV_CLIENT_CONNECTED) == 1; }, 500));
  ASSERT_FALSE(hello.empty());
  const size_t answered = answers.size();

  // Each of three replays gets a response identical to the first, and neither side records a
  // second connection or session.
  for (int i = 0; i < 3; ++i) net.inject(host->id, viewer_lan, hello);
  net.run_for_ms(100);
  ASSERT_EQ(answers.size(), answered + 3);
  EXPECT_EQ(answers.back(), answers.front());
  EXPECT_EQ(host->count(TESK_EV_CLIENT_CONNECTED), 1);
  EXPECT_EQ(viewer->count(TESK_EV_SESSION_UP), 1);

  // A fresh hello with an older timestamp than the one accepted gets no answer at all.
  tesk_hs_state hs{};
  uint8_t old_hello[200];
  size_t len = 0;
  // A new hello built directly with the handshake helper for the same viewer and host keys, rather
  // than replayed from captured bytes.
  ASSERT_EQ(tesk_hs_client_start2(&hs, &viewer_id, host_id.public_key, 5, 0, "viewer", old_hello, sizeof old_hello,
                                  &len),
            0);
  net.inject(host->id, viewer_lan, std::vector<uint8_t>(old_hello, old_hello + len));
  net.run_for_ms(100);
  EXPECT_EQ(answers.size(), answered + 3);
}

TEST_F(ConnAdmission, RejectsCountOnlyFromWhereTheHelloWentAndEachIsReported) {
  make_host();
  make_viewer(false);
  net.set_up(lan_link, false);  // the hellos leave but the host never answers
  tesk_client_connect(viewer->obj);
  net.run_for_ms(50);
  uint8_t reject[TESK_HS_REJECT_SIZE];
  // Encodes a BUSY reject that the test can inject as if it came from any sender.
  ASSERT_EQ(tesk_hs_encode_reject(reject, sizeof reject, TESK_REJECT_BUSY), sizeof reject);
  const std::vector<uint8_t> msg(reject, reject + sizeof reject);
  auto logged = [&] {
    return std::count_if(viewer->log.begin(), viewer->log.end(),
                         [](const std::string &l) { return l == "host rejected the handshake (reason 2)"; });
  };

  // A reject from an address the viewer never sent a hello to raises no event.
  net.inject(viewer->id, endpoint("192.168.1.99:9876"), msg);
  net.run_for_ms(10);
  EXPECT_EQ(viewer->count(TESK_EV_REJECTED), 0);

  // Each of three rejects from the host's address raises an event, but only one log line appears
  // within these 90 ms. After 2 s more, the next reject is logged again, so logging is limited
  // over time while events are not.
  for (int i = 0; i < 3; ++i) {
    net.inject(viewer->id, host_lan, msg);
    net.run_for_ms(30);
  }
  EXPECT_EQ(viewer->count(TESK_EV_REJECTED), 3);
  EXPECT_EQ(logged(), 1);
  net.run_for_ms(2000);
  net.inject(viewer->id, host_lan, msg);
  net.run_for_ms(10);
  EXPECT_EQ(viewer->count(TESK_EV_REJECTED), 4);
  EXPECT_EQ(logged(), 2);
  EXPECT_EQ(viewer->last(TESK_EV_REJECTED)->reason, TESK_REJECT_BUSY);
}

class ConnSessions : public ConnFixture {};

TEST_F(ConnSessions, FourSessionsPerViewerEachItsOwnLink) {
  make_host();
  make_viewer(false);
  // From idle, each call claims exactly one slot: four succeed, the fifth does not.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(tesk_client_open_session(viewer->obj), 0) << i;
  EXPECT_EQ(tesk_client_open_session(viewer->obj), -1);
  ASSERT_TRUE(session_up(*viewer, 4, 5000));
  std::vector<uint32_t> ids;
  for (const auto &ev : viewer->events)
    if (ev.type == TESK_EV_SESSION_UP) ids.push_back(ev.session_id);
  std::sort(ids.begin(), ids.end());
  // On sorted ids, std::unique returns end only when no id repeats, so each SESSION_UP names a
  // distinct session.
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  // Each screen opens its stream with a first packet; that packet opens the host's link.
  for (uint32_t id : ids) ASSERT_TRUE(viewer->send_app(id, TESK_PKT_HELLO, 43));
  ASSERT_TRUE(net.run_until([&] { return host->count(TESK_EV_CLIENT_CONNECTED) == 4; }, 1000));

  // Each packet's fill is the low byte of its session id, so the check below proves every packet
  // arrived under the session it was sent on.
  for (uint32_t id : ids) ASSERT_TRUE(host->send_app(id, TESK_PKT_VIDEO_SHARD, 64, uint8_t(id)));
  net.run_for_ms(5);
  ASSERT_EQ(viewer->received.size(), 4u);
  for (const auto &p : viewer->received) EXPECT_EQ(p.data[20], uint8_t(p.session));

  // Closing one session frees its slot: sending on it now fails, and a new open succeeds and
  // brings the SESSION_UP count to five.
  tesk_client_session_close(viewer->obj, ids[1]);
  EXPECT_FALSE(viewer->send_app(ids[1], TESK_PKT_INPUT, 20));
  ASSERT_EQ(tesk_client_open_session(viewer->obj), 0);
  ASSERT_TRUE(session_up(*viewer, 5, 3000));
}

TEST_F(ConnSessions, LossDuplicationAndReorderingAreAbsorbed) {
  make_host();
  make_viewer(true);
  // One packet in five lost, one in five duplicated, plus up to 4 ms of jitter. These are set
  // before connecting, so the handshake runs through the faults too.
  net.faults.loss = 0.2;
  net.faults.duplicate = 0.2;
  net.faults.jitter_us = 4000;
  tesk_client_connect(viewer->obj);
  ASSERT_TRUE(session_up(*viewer, 1, 5000));
  const uint32_t sid = first_session(*viewer);
  net.run_for_ms(500);
  viewer->received.clear();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(host->send_app(sid, TESK_PKT_VIDEO_SHARD, 100, uint8_t(i)));
  net.run_for_ms(50);
  // Fills run from 0 to 199, so a 256-slot table indexed by byte 20 counts deliveries per packet;
  // any count above 1 is a duplicate that got through.
  std::vector<int> seen(256, 0);
  for (const auto &p : viewer->received) ++seen[p.data[20]];
  for (int i = 0; i < 200; ++i) EXPECT_LE(seen[size_t(i)], 1) << "packet " << i << " delivered twice";
  // About 160 of 200 are expected with 20% loss. The bounds leave room for chance while showing
  // that some packets really were lost.
  EXPECT_GT(viewer->received.size(), 130u);
  EXPECT_LT(viewer->received.size(), 200u);
}

}  // namespace
}  // namespace zz_test
