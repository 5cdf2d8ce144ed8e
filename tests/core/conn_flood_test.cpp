// Hello floods from one stranger's address, and a lost first hello, against
// an authorized viewer's connection and its handshake version.
#include <string>
#include <vector>

#include "core/conn_fixture.h"

namespace zz_test {
namespace {

class ConnFlood : public ConnFixture {
 protected:
  const tesk_rv_endpoint stranger = endpoint("192.168.1.66:40000");
  std::mt19937 rng{3};

  // A hello of the version-2 size with random contents: it passes every check
  // before the host's Diffie-Hellman and fails only there.
  std::vector<uint8_t> random_hello() {
    std::vector<uint8_t> d(TESK_HS_INIT2_MIN + rng() % (TESK_HS_INIT2_MAX - TESK_HS_INIT2_MIN + 1));
    for (auto &b : d) b = uint8_t(rng());
    d[0] = TESK_MAGIC;
    d[1] = TESK_VERSION_PLAIN;
    d[2] = TESK_PKT_HS_INIT;
    for (int i = 3; i < 8; ++i) d[i] = 0;
    return d;
  }

  // Runs the network in 1 ms steps, the stranger sending `rate` hellos a
  // second, until done() or max_ms: the milliseconds taken, or -1.
  int64_t run_flooded(uint32_t rate, const std::function<bool()> &done, uint64_t max_ms) {
    uint64_t sent = 0;
    for (uint64_t ms = 1; ms <= max_ms; ++ms) {
      for (; sent < rate * ms / 1000; ++sent) net.inject(host->id, stranger, random_hello());
      if (net.run_until(done, 1)) return int64_t(ms);
    }
    return -1;
  }

  bool logged(const ClientNode &v, const std::string &text) const {
    for (const auto &line : v.log)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(ConnFlood, OneAddressFloodingHellosNeitherDelaysNorDowngradesAnAuthorizedViewer) {
  int64_t quiet_ms = -1;  // the same run without a flood
  for (uint32_t rate : {0u, 200u, 2000u, 15000u}) {
    SCOPED_TRACE(rate);
    make_host();
    make_viewer(false);
    // The flood starts before the viewer and has drained what it can.
    ASSERT_EQ(run_flooded(rate, [] { return false; }, 500), -1);
    ASSERT_EQ(tesk_client_connect(viewer->obj), 0);
    const int64_t ms = run_flooded(rate, [&] { return viewer->count(TESK_EV_SESSION_UP) >= 1; }, 3000);
    ASSERT_GT(ms, 0) << "never connected";
    if (rate == 0) quiet_ms = ms;
    EXPECT_LE(ms, quiet_ms + 50);
    EXPECT_TRUE(logged(*viewer, "host speaks handshake v2"));
    EXPECT_FALSE(logged(*viewer, "v1 only"));
    EXPECT_STREQ(viewer->last(TESK_EV_SESSION_UP)->name, "host");  // v2 carries the host's name

    tesk_client_rekey(viewer->obj);
    EXPECT_GT(run_flooded(rate, [&] { return viewer->count(TESK_EV_REKEYED) == 1 && host->count(TESK_EV_REKEYED) == 1; },
                          2000),
              0);
  }
}

// A host answering the version-1 hello because the version-2 one was lost is
// recorded as v1 only for that connect; the next connect tries v2 first.
TEST_F(ConnFlood, ALostVersion2HelloIsNotRecordedForGood) {
  make_host();
  make_viewer(false);
  bool drop_v2 = true;
  net.tap = [&](const Datagram &d) {
    const bool v2_hello = d.data.size() >= TESK_HS_INIT2_MIN && d.data[2] == TESK_PKT_HS_INIT;
    return !(drop_v2 && v2_hello);
  };
  ASSERT_EQ(tesk_client_connect(viewer->obj), 0);
  ASSERT_TRUE(session_up(*viewer));
  ASSERT_TRUE(logged(*viewer, "host answered handshake v1 only"));

  tesk_client_session_close(viewer->obj, first_session(*viewer));
  net.run_for_ms(100);
  drop_v2 = false;
  ASSERT_EQ(tesk_client_connect(viewer->obj), 0);
  ASSERT_TRUE(session_up(*viewer, 2));
  EXPECT_TRUE(logged(*viewer, "host speaks handshake v2"));
  EXPECT_STREQ(viewer->last(TESK_EV_SESSION_UP)->name, "host");
}

}  // namespace
}  // namespace zz_test
