// Access requests of pass holders: the host's user allows with the match code
// the viewer shows, denies, lets the request time out or types wrong codes;
// failures lock requests out; a grant lasts only while the pass is valid.
#include <cstring>
#include <string>

#include "core/conn_fixture.h"

namespace zz_test {
namespace {

class ConnAccess : public ConnFixture {
 protected:
  uint8_t company_secret[64];
  uint8_t company_public[32];
  std::vector<uint8_t> pass;

  void SetUp() override {
    uint8_t seed[32];
    // A fixed seed gives the same company keypair on every run.
    memset(seed, 5, sizeof seed);
    tesk_pass_keypair_from_seed(company_secret, company_public, seed);
    tesk_pass p{};
    memcpy(p.device_key, viewer_id.public_key, 32);
    // The pass is valid from a minute ago to an hour ahead, so AGrantEndsWithThePassValidity can
    // push it out of validity by moving the Unix clock two hours on.
    p.not_before = tesk_unix_time() - 60;
    p.not_after = tesk_unix_time() + 3600;
    snprintf(p.name, sizeof p.name, "Pat Holder");
    snprintf(p.contact, sizeof p.contact, "pat@example.com");
    pass.resize(TESK_PASS_MAX);
    // The buffer is sized to TESK_PASS_MAX for signing, then shrunk to the length tesk_pass_sign
    // returns.
    pass.resize(tesk_pass_sign(&p, company_secret, pass.data(), pass.size()));
    make_host([this](tesk_host_config &c) {
      c.company_key_count = 1;
      memcpy(c.company_keys[0], company_public, 32);
    });
    // Marks someone as present to answer requests; with 0 the viewer is refused with
    // TESK_ACCESS_NOBODY, as NobodyAvailableAndAnotherRequestWaitingAreRefusedWithoutCounting
    // shows.
    tesk_host_access_set_available(host->obj, 1);
    make_pass_viewer();
  }

  void make_pass_viewer() {
    // The old viewer goes before a new one is built, so each loop case starts a fresh connection
    // whose event counts begin at zero.
    viewer.reset();
    make_viewer(false, [this](tesk_client_config &cfg) {
      cfg.access_pass = pass.data();
      cfg.access_pass_len = pass.size();
    });
  }

  // Connects and waits until the viewer shows a match code; the request's number.
  uint32_t ask() {
    // Codes already shown are counted first, so the wait below needs a new code rather than one
    // left over from an earlier request.
    int codes = viewer->count(TESK_EV_APPROVAL_CODE);
    EXPECT_EQ(tesk_client_connect(viewer->obj), 0);
    EXPECT_TRUE(net.run_until([&] { return viewer->count(TESK_EV_APPROVAL_CODE) > codes; }, 3000));
    tesk_access_request req;
    // Once the code is shown the host must hold exactly one pending request; its number is what
    // allow and deny take.
    EXPECT_EQ(tesk_host_access_pending(host->obj, &req), 1);
    return req.number;
  }

  std::string shown_code() { return viewer->last(TESK_EV_APPROVAL_CODE)->extra; }

  // Waits up to 35 s of simulated time, longer than the 30 s a request stays open, so a timed-out
  // request is also seen; returns 0 if no rejection came.
  int refusal() {
    net.run_until([&] { return viewer->count(TESK_EV_REJECTED) > 0; }, 35000);
    const tesk_event *ev = viewer->last(TESK_EV_REJECTED);
    return ev ? ev->reason : 0;
  }
};

TEST_F(ConnAccess, TheCodeTheViewerShowsAllowsTheSession) {
  uint32_t number = ask();
  tesk_access_request req;
  ASSERT_EQ(tesk_host_access_pending(host->obj, &req), 1);
  EXPECT_STREQ(req.pass.name, "Pat Holder");
  EXPECT_EQ(req.tries_left, 3);
  EXPECT_EQ(req.seconds_left, 30u);
  // The viewer keeps asking; the code is shown once.
  net.run_for_ms(3000);
  EXPECT_EQ(viewer->count(TESK_EV_APPROVAL_CODE), 1);

  std::string code = shown_code();
  ASSERT_EQ(code.size(), 6u);
  // Malformed codes do not count as tries.
  EXPECT_EQ(tesk_host_access_allow(host->obj, number, "1234567"), -2);
  EXPECT_EQ(tesk_host_access_allow(host->obj, number, "12345a"), -2);
  // A correct code for a request number that is not pending gives -1.
  EXPECT_EQ(tesk_host_access_allow(host->obj, number + 1, code.c_str()), -1);
  // Spaces and a dash between the halves are accepted: for a shown code 123456 this types "123 -
  // 456".
  std::string typed = code.substr(0, 3) + " - " + code.substr(3);
  EXPECT_EQ(tesk_host_access_allow(host->obj, number, typed.c_str()), 0);
  ASSERT_TRUE(session_up(*viewer));
  net.run_for_ms(300);  // the host's events are collected at its next tick
  ASSERT_NE(host->last(TESK_EV_ACCESS_ENDED), nullptr);
  // Reason 1 ends a request by allowing it; the failure cases use 2 to 4 and the disconnect case
  // 5.
  EXPECT_EQ(host->last(TESK_EV_ACCESS_ENDED)->reason, 1);

  ASSERT_TRUE(viewer->send_app(first_session(*viewer), 20, 40));
  net.run_for_ms(20);
  ASSERT_EQ(host->received.size(), 1u);
  tesk_pass granted;
  // The host can look up which pass a session was granted under, here by the session of the first
  // app packet it received.
  ASSERT_EQ(tesk_host_session_pass(host->obj, host->received[0].session, &granted), 0);
  EXPECT_STREQ(granted.contact, "pat@example.com");

  // A second screen of the same device comes up without a new request.
  ASSERT_EQ(tesk_client_open_session(viewer->obj), 0);
  ASSERT_TRUE(session_up(*viewer, 2));
  // The second session reuses the grant, so the host still counts one access request.
  EXPECT_EQ(host->count(TESK_EV_ACCESS_REQUEST), 1);
}

TEST_F(ConnAccess, FailedRequestsEndWithTheirReasonsAndThenLockRequestsOut) {
  struct Case {
    const char *name;
    int ended;    // TESK_EV_ACCESS_ENDED reason
    int refusal;  // the viewer's TESK_EV_REJECTED reason
  } cases[] = {
      {"denied", 2, TESK_ACCESS_DENIED},
      {"timed out", 3, TESK_ACCESS_NO_ANSWER},
      {"three wrong codes", 4, TESK_ACCESS_DENIED},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    make_pass_viewer();
    uint32_t number = ask();
    // Cases are chosen by their ended reason: 2 denies, 4 types wrong codes, and 3 does nothing,
    // so the request runs out its 30 s.
    if (c.ended == 2) {
      EXPECT_EQ(tesk_host_access_deny(host->obj, number), 0);
    } else if (c.ended == 4) {
      // Picks a code certain to differ from the one shown.
      std::string wrong = shown_code() == "000000" ? "111111" : "000000";
      EXPECT_EQ(tesk_host_access_allow(host->obj, number, wrong.c_str()), 1);
      EXPECT_EQ(tesk_host_access_allow(host->obj, number, wrong.c_str()), 1);
      // Wrong codes return 1 twice and 2 on the third try; after that the request is gone and even
      // the right code gives -1.
      EXPECT_EQ(tesk_host_access_allow(host->obj, number, wrong.c_str()), 2);
      EXPECT_EQ(tesk_host_access_allow(host->obj, number, shown_code().c_str()), -1);
    }
    EXPECT_EQ(refusal(), c.refusal);
    net.run_for_ms(300);  // the host's events are collected at its next tick
    ASSERT_NE(host->last(TESK_EV_ACCESS_ENDED), nullptr);
    EXPECT_EQ(host->last(TESK_EV_ACCESS_ENDED)->reason, c.ended);
    EXPECT_EQ(viewer->count(TESK_EV_SESSION_UP), 0);
  }
  // Three failures within the window: requests are locked out.
  ASSERT_EQ(host->count(TESK_EV_ACCESS_LOCKOUT), 1);
  ASSERT_NE(host->last(TESK_EV_ACCESS_LOCKOUT), nullptr);
  // The lockout reason is 600 and the wait below is 601 s, just past it, before a new request is
  // allowed through.
  EXPECT_EQ(host->last(TESK_EV_ACCESS_LOCKOUT)->reason, 600);
  make_pass_viewer();
  EXPECT_EQ(tesk_client_connect(viewer->obj), 0);
  // While locked out, a connect is refused outright, with no code shown.
  EXPECT_EQ(refusal(), TESK_ACCESS_LOCKED_OUT);

  net.run_for_ms(601 * 1000);
  make_pass_viewer();
  uint32_t number = ask();
  EXPECT_EQ(tesk_host_access_allow(host->obj, number, shown_code().c_str()), 0);
  EXPECT_TRUE(session_up(*viewer));
}

TEST_F(ConnAccess, NobodyAvailableAndAnotherRequestWaitingAreRefusedWithoutCounting) {
  tesk_host_access_set_available(host->obj, 0);
  EXPECT_EQ(tesk_client_connect(viewer->obj), 0);
  EXPECT_EQ(refusal(), TESK_ACCESS_NOBODY);

  tesk_host_access_set_available(host->obj, 1);
  make_pass_viewer();
  uint32_t number = ask();
  // A second device, with its own valid pass signed by the same company key, asks while the first
  // request is still pending.
  tesk_keypair other_id = make_keypair();
  tesk_pass p{};
  memcpy(p.device_key, other_id.public_key, 32);
  p.not_before = tesk_unix_time() - 60;
  p.not_after = tesk_unix_time() + 3600;
  snprintf(p.name, sizeof p.name, "Sam Other");
  snprintf(p.contact, sizeof p.contact, "sam@example.com");
  std::vector<uint8_t> other_pass(TESK_PASS_MAX);
  other_pass.resize(tesk_pass_sign(&p, company_secret, other_pass.data(), other_pass.size()));
  ASSERT_FALSE(other_pass.empty());
  ClientNode other(net, other_id, host_id.public_key, [&](tesk_client_config &cfg) {
    cfg.access_pass = other_pass.data();
    cfg.access_pass_len = other_pass.size();
  });
  // Links the second device from its own LAN address to the host's LAN endpoint.
  net.link(other.id, endpoint("192.168.1.30:50000"), host->id, host_lan);
  ASSERT_EQ(tesk_client_add_candidate(other.obj, &host_lan, 0), 0);
  ASSERT_EQ(tesk_client_connect(other.obj), 0);
  ASSERT_TRUE(net.run_until([&] { return other.count(TESK_EV_REJECTED) > 0; }, 3000));
  EXPECT_EQ(other.last(TESK_EV_REJECTED)->reason, TESK_ACCESS_OTHER_WAITING);
  // Neither the nobody-available refusal nor the other-waiting refusal counts towards a lockout.
  EXPECT_EQ(host->count(TESK_EV_ACCESS_LOCKOUT), 0);
  EXPECT_EQ(tesk_host_access_allow(host->obj, number, shown_code().c_str()), 0);
  EXPECT_TRUE(session_up(*viewer));
}

TEST_F(ConnAccess, AViewerThatStopsAskingGivesUp) {
  uint32_t number = ask();
  (void)number;
  // Cutting the LAN link stops the viewer's repeated asking; within 7 s the host ends the request
  // with reason 5 and nothing stays pending.
  net.set_up(lan_link, false);
  ASSERT_TRUE(net.run_until([&] { return host->count(TESK_EV_ACCESS_ENDED) > 0; }, 7000));
  ASSERT_NE(host->last(TESK_EV_ACCESS_ENDED), nullptr);
  EXPECT_EQ(host->last(TESK_EV_ACCESS_ENDED)->reason, 5);
  tesk_access_request req;
  EXPECT_EQ(tesk_host_access_pending(host->obj, &req), 0);
}

TEST_F(ConnAccess, AGrantEndsWithThePassValidity) {
  uint32_t number = ask();
  ASSERT_EQ(tesk_host_access_allow(host->obj, number, shown_code().c_str()), 0);
  ASSERT_TRUE(session_up(*viewer));
  ASSERT_TRUE(viewer->send_app(first_session(*viewer), 20, 40));
  net.run_for_ms(20);

  // The pass expires while the device is still connected: its next screen is refused.
  clock.set_unix_time(tesk_unix_time() + 7200);
  // Two hours on is past the pass's one-hour end, so the host refuses this new session with
  // TESK_REJECT_PASS_NOT_NOW, and only the first session has come up.
  ASSERT_EQ(tesk_client_open_session(viewer->obj), 0);
  ASSERT_TRUE(net.run_until([&] { return host->count(TESK_EV_CLIENT_REJECTED) > 0; }, 3000));
  EXPECT_EQ(host->last(TESK_EV_CLIENT_REJECTED)->reason, TESK_REJECT_PASS_NOT_NOW);
  net.run_for_ms(1000);
  EXPECT_EQ(viewer->count(TESK_EV_SESSION_UP), 1);
}

}  // namespace
}  // namespace zz_test
