// Viewer and host objects end to end over the in-memory network.
#include <cstring>

#include "core/conn_fixture.h"

namespace zz_test {
namespace {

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

  ASSERT_TRUE(viewer->send_app(0, kInput, 40, 0xAB));
  ASSERT_TRUE(viewer->send_app(sid, kInput, 60, 0xCD));
  ASSERT_TRUE(host->send_app(sid, kVideo, 1200, 0x11));
  net.run_for_ms(20);
  ASSERT_EQ(host->received.size(), 2u);
  EXPECT_EQ(host->received[0].session, sid);
  EXPECT_EQ(host->received[0].first, 1);
  EXPECT_EQ(host->received[1].first, 0);
  EXPECT_EQ(host->received[1].data.size(), 60u);
  EXPECT_EQ(host->received[1].data[20], 0xCD);
  ASSERT_EQ(viewer->received.size(), 1u);
  const AppPacket &got = viewer->received[0];
  EXPECT_EQ(got.session, sid);
  EXPECT_EQ(got.path_kind, TESK_PATH_LAN);
  ASSERT_EQ(got.data.size(), 1200u);
  uint32_t header_session;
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
  uint8_t plain[8] = {TESK_MAGIC, TESK_VERSION_PLAIN, TESK_PKT_KEYFRAME_REQUEST, 0, 0, 0, 0, 0};
  uint8_t out[64];
  EXPECT_EQ(tesk_client_seal(viewer->obj, 0, plain, sizeof plain, out, sizeof out, nullptr), 0u);
  EXPECT_EQ(tesk_host_seal(host->obj, 1234, plain, sizeof plain, out, sizeof out, nullptr), 0u);
}

}  // namespace
}  // namespace zz_test
