// The viewer object's calls on their own: candidates, tick bounds, sealing limits.
#include <cstring>

#include "core/conn_fixture.h"

namespace zz_test {
namespace {

class ConnClient : public ConnFixture {};

TEST_F(ConnClient, CandidatesWhileIdleAreOnlyStoredAndKeepTheirSlot) {
  make_host();
  make_viewer(false);
  const tesk_rv_endpoint lan_as_direct = endpoint("192.168.1.30:9876");
  const tesk_rv_endpoint public_as_lan = endpoint("203.0.113.9:9876");
  ASSERT_EQ(tesk_client_add_candidate(viewer->obj, &lan_as_direct, TESK_PATH_DIRECT), 0);
  ASSERT_EQ(tesk_client_add_candidate(viewer->obj, &public_as_lan, TESK_PATH_LAN), 0);
  ASSERT_EQ(tesk_client_add_candidate(viewer->obj, &lan_as_direct, 0), 0);  // classed LAN: lower kind wins
  tesk_rv_endpoint no_port = endpoint("192.168.1.31:9876");
  no_port.port = 0;
  EXPECT_EQ(tesk_client_add_candidate(viewer->obj, &no_port, 0), -1);
  tesk_rv_endpoint empty{};
  EXPECT_EQ(tesk_client_add_candidate(viewer->obj, &empty, 0), -1);
  net.run_for_ms(1000);
  EXPECT_EQ(net.sent, 0u);
  tesk_client_status st = status(*viewer);
  ASSERT_EQ(st.path_count, 3);
  EXPECT_EQ(st.paths[1].kind, TESK_PATH_LAN);
  EXPECT_EQ(st.paths[2].kind, TESK_PATH_DIRECT);
  EXPECT_EQ(st.paths[2].server_index, -1);
  EXPECT_FALSE(st.connected);
  EXPECT_EQ(st.max_datagram, 1200u);
  EXPECT_EQ(st.max_plain, 1176u);
}

TEST_F(ConnClient, TickWaitsAtMost50msWhileAHandshakeIsInFlight) {
  make_host();
  make_viewer(false);
  EXPECT_EQ(tesk_client_tick(viewer->obj), 250000u);
  net.set_up(lan_link, false);
  tesk_client_connect(viewer->obj);
  for (int i = 0; i < 40; ++i) {
    uint64_t wait = tesk_client_tick(viewer->obj);
    EXPECT_GE(wait, 1000u);
    EXPECT_LE(wait, 50000u);
    clock.advance_us(wait);
  }
  EXPECT_EQ(tesk_client_connect(viewer->obj), 0);
  // Without a host key or an approval request with a code, there is nothing to connect to.
  ClientNode keyless(net, viewer_id, nullptr);
  EXPECT_EQ(tesk_client_connect(keyless.obj), -1);
  EXPECT_EQ(tesk_client_open_session(keyless.obj), -1);
}

TEST_F(ConnClient, HelloVersionsWhileTheHostsVersionIsUnknown) {
  make_host();
  make_viewer(false);
  net.set_up(lan_link, false);
  std::vector<size_t> hellos;
  net.tap = [&](const Datagram &d) {
    if (d.data[2] == TESK_PKT_HS_INIT) hellos.push_back(d.data.size());
    return true;
  };
  tesk_client_connect(viewer->obj);
  net.run_for_ms(300);
  // First a version-2 hello (114 bytes and the name), then a version-1 hello
  // with one more copy of the version-2 one.
  ASSERT_GE(hellos.size(), 3u);
  EXPECT_EQ(hellos[0], 114u + 6);
  EXPECT_EQ(hellos[1], 114u + 6);
  EXPECT_EQ(hellos[2], 112u);
}

}  // namespace
}  // namespace zz_test
