// The host object's dispatch of plain datagrams, its budgets and its view of
// a viewer's path.
#include <algorithm>
#include <cstring>

#include "core/conn_fixture.h"

namespace zz_test {
namespace {

// Helpers that build plain datagrams and feed them straight into the host object, without the
// in-memory network, so a test sees the host's return code for each datagram.
class ConnHost : public ConnFixture {
 protected:
  // Zero-filled datagram of len bytes with the plain header: magic, plain version and the type at
  // byte 2. len must be at least 3, since bytes 0 to 2 are written unchecked.
  std::vector<uint8_t> plain(uint8_t type, size_t len) {
    std::vector<uint8_t> p(len, 0);
    p[0] = TESK_MAGIC;
    p[1] = TESK_VERSION_PLAIN;
    p[2] = type;
    return p;
  }
  // Passes the datagram to tesk_host_receive as if it came from the viewer's LAN address and
  // returns its code. Any output and receive info are discarded.
  int receive(tesk_host *h, const std::vector<uint8_t> &d) {
    uint8_t out[2048];
    size_t n = 0;
    tesk_recv_info info{};
    return tesk_host_receive(h, d.data(), d.size(), &viewer_lan, out, sizeof out, &n, &info);
  }
};

// For each type and length, the expected code from a host with plain_pass_through off and from one
// with it on. DISCOVER gives 2 on both. HELLO and types 50, 100 and 200 give 2 only with
// pass-through. PAIR_RESP, HS_RESP, a plain PROBE and a 100-byte HS_INIT give 0 on both.
TEST_F(ConnHost, PlainDatagramsAreHandedOnOrDroppedByType) {
  struct Case {
    const char *name;
    uint8_t type;
    size_t len;
    int without_pass_through;
    int with_pass_through;
  } cases[] = {
      {"DISCOVER", TESK_PKT_DISCOVER, 12, 2, 2},
      {"plain HELLO", TESK_PKT_HELLO, 43, 0, 2},
      {"an owner's type", 50, 12, 0, 2},
      {"relay type from a stranger", 100, 40, 0, 2},
      {"high type", 200, 12, 0, 2},
      {"PAIR_RESP", TESK_PKT_PAIR_RESP, 105, 0, 0},
      {"HS_RESP", TESK_PKT_HS_RESP, 60, 0, 0},
      {"PROBE in plain", TESK_PKT_PROBE, 20, 0, 0},
      {"short HS_INIT", TESK_PKT_HS_INIT, 100, 0, 0},
  };
  make_host();
  // A second host with the same identity and authorized viewer, differing only in
  // plain_pass_through. Every case goes to both hosts.
  HostNode open_host(net, host_id, {viewer_id}, [](tesk_host_config &c) { c.plain_pass_through = 1; });
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(receive(host->obj, plain(c.type, c.len)), c.without_pass_through);
    EXPECT_EQ(receive(open_host.obj, plain(c.type, c.len)), c.with_pass_through);
  }
  // A 31-byte datagram with the sealed version byte and a three-byte datagram both give 0 on the
  // host without pass-through.
  std::vector<uint8_t> sealed_short = plain(TESK_PKT_INPUT, 31);
  sealed_short[1] = TESK_VERSION_SEALED;
  EXPECT_EQ(receive(host->obj, sealed_short), 0);
  EXPECT_EQ(receive(host->obj, {0x50, 1, 9}), 0);
}

// Fifteen old-style HELLOs in one instant from the viewer's address get 10 answers. Each is a
// HELLO_ACK of the fixed size with status INCOMPATIBLE and width 0. A second later, another 15 get
// only 5 more.
TEST_F(ConnHost, AnOldViewersHelloGetsIncompatibleAtMostTenInABurst) {
  make_host();
  make_viewer(false);
  std::vector<std::vector<uint8_t>> acks;
  // Records every datagram the host sends and returns true so each one is still delivered.
  net.tap = [&](const Datagram &d) {
    if (d.from_node == host->id) acks.push_back(d.data);
    return true;
  };
  for (int i = 0; i < 15; ++i) net.inject(host->id, viewer_lan, plain(TESK_PKT_HELLO, 43));
  net.run_for_ms(5);
  ASSERT_EQ(acks.size(), 10u);
  ASSERT_EQ(acks[0].size(), TESK_HELLO_ACK_SIZE);
  tesk_hello_ack ack{};
  ASSERT_EQ(tesk_decode_hello_ack(acks[0].data(), acks[0].size(), &ack), 0);
  EXPECT_EQ(ack.status, TESK_HELLO_INCOMPATIBLE);
  EXPECT_EQ(ack.width, 0);
  net.run_for_ms(1000);
  for (int i = 0; i < 15; ++i) net.inject(host->id, viewer_lan, plain(TESK_PKT_HELLO, 43));
  net.run_for_ms(5);
  EXPECT_EQ(acks.size(), 15u);  // five more tokens after a second
}

// 41 version-2 hellos from 41 addresses at once: the host answers 40 within 1 ms and drops the
// 41st.
TEST_F(ConnHost, FortyHellosInOneInstantAreProcessedAndTheNextDropped) {
  std::vector<tesk_keypair> devices;
  for (int i = 0; i < 21; ++i) devices.push_back(make_keypair());
  make_host(nullptr, devices);
  make_viewer(false);
  int answers = 0;
  net.tap = [&](const Datagram &d) {
    answers += d.from_node == host->id && d.data[2] == TESK_PKT_HS_RESP;
    return true;
  };
  // Keys repeat as i % 21, so devices 0 to 19 each send two hellos. The value 1000 + i differs for
  // every hello.
  for (int i = 0; i < 41; ++i) {
    tesk_hs_state hs{};
    uint8_t hello[200];
    size_t len = 0;
    ASSERT_EQ(tesk_hs_client_start2(&hs, &devices[size_t(i % 21)], host_id.public_key, 1000 + uint64_t(i), 0, "d",
                                    hello, sizeof hello, &len),
              0);
    // Each from its own address: one address alone has a smaller bucket of its own.
    const std::string from = "192.168.2." + std::to_string(10 + i) + ":50000";
    net.inject(host->id, endpoint(from.c_str()), std::vector<uint8_t>(hello, hello + len));
  }
  net.run_for_ms(1);
  EXPECT_EQ(answers, 40);
}

// With LAN and Direct paths up, the first INPUT from the viewer is held back. The LAN link is then
// cut until the host reports the Direct path. Replaying the held datagram from the old LAN address
// delivers its contents but leaves the path, endpoint, key and name unchanged.
TEST_F(ConnHost, AnOlderPacketFromThePreviousAddressDoesNotMoveThePathBack) {
  make_host();
  make_viewer(true);
  tesk_client_connect(viewer->obj);
  ASSERT_TRUE(session_up(*viewer));
  const uint32_t sid = first_session(*viewer);
  net.run_for_ms(2500);
  std::vector<uint8_t> held;
  // Keeps a copy of only the first INPUT the viewer sends. Returning false drops it, so the host
  // first sees it when it is injected later.
  net.tap = [&](const Datagram &d) {
    if (held.empty() && d.from_node == viewer->id && d.data[2] == TESK_PKT_INPUT) {
      held = d.data;
      return false;
    }
    return true;
  };
  ASSERT_TRUE(viewer->send_app(sid, TESK_PKT_INPUT, 40));
  ASSERT_FALSE(held.empty());
  net.set_up(lan_link, false);
  // Exactly one PATH event, for Direct, is expected once the LAN link is down.
  ASSERT_TRUE(net.run_until([&] { return host->count(TESK_EV_PATH) == 1; }, 3000));
  EXPECT_EQ(host->last(TESK_EV_PATH)->path_kind, TESK_PATH_DIRECT);
  host->received.clear();
  net.inject(host->id, viewer_lan, held);
  net.run_for_ms(5);
  ASSERT_EQ(host->received.size(), 1u);  // delivered, yet the path stays
  EXPECT_EQ(host->count(TESK_EV_PATH), 1);
  tesk_session_info info;
  ASSERT_EQ(tesk_host_session_info_get(host->obj, sid, &info), 0);
  EXPECT_EQ(info.path_kind, TESK_PATH_DIRECT);
  EXPECT_EQ(endpoint_text(info.endpoint), "198.51.100.7:40000");
  EXPECT_EQ(memcmp(info.device_key, viewer_id.public_key, 32), 0);
  EXPECT_STREQ(info.name, "viewer");
}

TEST_F(ConnHost, IdleLinksExpireAndClosedLinksSealNothing) {
  uint32_t sid = 0;
  ASSERT_NO_FATAL_FAILURE(connect_session(false, &sid));
  tesk_client_session_close(viewer->obj, 0);  // the viewer goes quiet
  net.run_for_ms(59000);
  EXPECT_TRUE(host->send_app(sid, TESK_PKT_VIDEO_SHARD, 50));
  net.run_for_ms(1500);
  EXPECT_FALSE(host->send_app(sid, TESK_PKT_VIDEO_SHARD, 50));
  EXPECT_NE(std::find(host->log.begin(), host->log.end(),
                      "session " + [&] {
                        char b[9];
                        snprintf(b, sizeof b, "%08x", sid);
                        return std::string(b);
                      }() + " expired (idle)"),
            host->log.end());
}

}  // namespace
}  // namespace zz_test
