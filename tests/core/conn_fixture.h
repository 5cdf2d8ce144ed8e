// A host and a viewer on the in-memory network, joined by a LAN path and a
// Direct path that tests can cut.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/conn_net.h"
#include "support/fakes.h"

namespace zz_test {

class ConnFixture : public ::testing::Test {
 protected:
  FakeClock clock;
  FakeRandom random{42};
  ConnNet net{clock};
  tesk_keypair host_id = make_keypair();
  tesk_keypair viewer_id = make_keypair();

  const tesk_rv_endpoint host_lan = endpoint("192.168.1.10:9876");
  const tesk_rv_endpoint viewer_lan = endpoint("192.168.1.20:50000");
  const tesk_rv_endpoint host_public = endpoint("203.0.113.5:9876");
  const tesk_rv_endpoint viewer_public = endpoint("198.51.100.7:40000");

  std::unique_ptr<HostNode> host;
  std::unique_ptr<ClientNode> viewer;
  int lan_link = -1;
  int direct_link = -1;

  void make_host(const std::function<void(tesk_host_config &)> &adjust = nullptr,
                 std::vector<tesk_keypair> authorized = {}) {
    if (authorized.empty()) authorized.push_back(viewer_id);
    host = std::make_unique<HostNode>(net, host_id, authorized, adjust);
  }

  // A viewer joined to the host by the LAN path and, when asked, the Direct path.
  void make_viewer(bool direct_too, const std::function<void(tesk_client_config &)> &adjust = nullptr) {
    viewer = std::make_unique<ClientNode>(net, viewer_id, host_id.public_key, adjust);
    lan_link = net.link(viewer->id, viewer_lan, host->id, host_lan);
    ASSERT_EQ(tesk_client_add_candidate(viewer->obj, &host_lan, 0), 0);
    if (direct_too) {
      direct_link = net.link(viewer->id, viewer_public, host->id, host_public);
      ASSERT_EQ(tesk_client_add_candidate(viewer->obj, &host_public, 0), 0);
    }
  }

  // A host and a viewer on the LAN path (and the Direct path, when asked) with
  // one session up that the host has reported too; its id in *sid.
  void connect_session(bool direct_too, uint32_t *sid) {
    make_host();
    ASSERT_NO_FATAL_FAILURE(make_viewer(direct_too));
    tesk_client_connect(viewer->obj);
    ASSERT_TRUE(session_up(*viewer));
    *sid = first_session(*viewer);
    ASSERT_TRUE(net.run_until([&] { return host->count(TESK_EV_CLIENT_CONNECTED) == 1; }, 500));
  }

  bool session_up(ClientNode &v, int n = 1, uint64_t max_ms = 3000) {
    return net.run_until([&] { return v.count(TESK_EV_SESSION_UP) >= n; }, max_ms);
  }

  uint32_t first_session(const ClientNode &v) const {
    const tesk_event *ev = v.last(TESK_EV_SESSION_UP);
    return ev ? ev->session_id : 0;
  }

  tesk_client_status status(ClientNode &v) {
    tesk_client_status st;
    tesk_client_status_get(v.obj, &st);
    return st;
  }
};

}  // namespace zz_test
