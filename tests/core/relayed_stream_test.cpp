// The end-to-end tests' relayed stream on the fake clock: the test host's
// window and the test viewer's progress reports (stream_flow.h) carried over
// the test relay, so that "no stall" is judged in simulated time in every run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "core/conn_relay_fixture.h"
#include "support/fixtures/fixture_common.h"
#include "support/fixtures/stream_flow.h"

namespace zz_test {
namespace {

using zz_fixture::StreamProgress;
using zz_fixture::StreamWindow;

constexpr uint8_t kStreamType = 16;        // an application packet the host's object does not act on
constexpr size_t kStreamPlainBytes = 1200;  // each stream datagram's plain packet
constexpr uint64_t kWindowBytes = 16384;    // the test viewer's smallest window: under 32 datagrams
constexpr uint64_t kHostPassUs = 20000;     // the test host's longest wait between passes
constexpr uint64_t kHopDelayUs = 20000;     // each link's one-way delay
constexpr uint64_t kRoundTripUs = 4 * kHopDelayUs;  // host to relay to viewer and back
constexpr uint64_t kDatagrams = 1500;

// The test viewer's part: every datagram read is counted, and a report goes
// out after 32 within one pass and at the end of every pass.
class StreamViewer : public ClientNode {
 public:
  using ClientNode::ClientNode;

  void deliver(const uint8_t *data, size_t len, const tesk_rv_endpoint &from) override {
    progress.read(len);
    ClientNode::deliver(data, len, from);
    if (session && progress.due_in_pass()) report();
  }
  uint64_t tick() override {
    const uint64_t wait = ClientNode::tick();
    if (session && progress.due_after_pass()) report();
    return wait;
  }
  void start(uint32_t id) {
    session = id;
    progress = StreamProgress{};
  }
  uint64_t stream_datagrams() const {
    return uint64_t(std::count_if(received.begin(), received.end(), [](const AppPacket &p) {
      return p.data.size() > 2 && p.data[2] == kStreamType;
    }));
  }

  StreamProgress progress;
  uint32_t session = 0;

 private:
  void report() {
    uint8_t body[16];
    zz_fixture::put_u64(body, progress.read_datagrams);
    zz_fixture::put_u64(body + 8, progress.read_bytes);
    const std::vector<uint8_t> plain = zz_fixture::packet(zz_fixture::kProgress, session, body, sizeof body);
    uint8_t out[2048];
    tesk_rv_endpoint to{};
    const size_t n = tesk_client_seal(obj, session, plain.data(), plain.size(), out, sizeof out, &to);
    if (n) net_.send(id, to, out, n);
    progress.sent_report();
  }
};

// The test host's part: stream datagrams leave while the window is open; the
// reports that come back open it again.
class StreamHost : public HostNode {
 public:
  using HostNode::HostNode;

  void deliver(const uint8_t *data, size_t len, const tesk_rv_endpoint &from) override {
    const size_t before = received.size();
    HostNode::deliver(data, len, from);
    for (size_t i = before; i < received.size(); ++i) {
      const std::vector<uint8_t> &p = received[i].data;
      if (p.size() < zz_fixture::kProgressSize || p[2] != zz_fixture::kProgress) continue;
      window.reported(zz_fixture::get_u64(p.data() + TESK_HEADER_SIZE + 8), tesk_now_us());
      ++reports;
    }
  }
  uint64_t tick() override {
    const uint64_t wait = HostNode::tick();
    if (!session) return wait;
    pump();
    return std::min(wait, kHostPassUs);
  }
  void start(uint32_t id, uint64_t datagrams) {
    session = id;
    to_send = datagrams;
    window.start(kWindowBytes, tesk_now_us());
    pump();
  }

  StreamWindow window;
  uint64_t reports = 0;
  uint32_t session = 0;

 private:
  void pump() {
    while (window.wire_datagrams < to_send && window.open(tesk_now_us())) {
      tesk_rv_endpoint to{};
      const std::vector<uint8_t> d = sealed(session, kStreamType, kStreamPlainBytes, 0x5A, &to);
      if (d.empty()) return;
      net_.send(id, to, d.data(), d.size());
      window.sent(d.size());
    }
  }
  uint64_t to_send = 0;
};

using RelayedStream = RelayFixture;

// The on-request end-to-end figure (no stall on the relay path) in simulated
// time: with 80 ms round trips through the relay and a window under 32
// datagrams, the viewer's reports must keep the window open so that the host
// never waits out its 500 ms write-off.
TEST_F(RelayedStream, ViewerReportsThroughTheRelayKeepTheHostsWindowOpenWithoutAStall) {
  ASSERT_NO_FATAL_FAILURE((connect_over_relay<StreamHost, StreamViewer>()));
  ASSERT_EQ(status().path_kind, TESK_PATH_RELAY);
  auto &h = static_cast<StreamHost &>(*host);
  auto &v = static_cast<StreamViewer &>(*viewer);
  ASSERT_TRUE(net.run_until([&] { return host->count(TESK_EV_CLIENT_CONNECTED) == 1; }, 1000));
  const tesk_event *connected = host->last(TESK_EV_CLIENT_CONNECTED);
  net.faults.delay_us = kHopDelayUs;
  const uint64_t start = clock.now();
  v.start(session());
  h.start(connected->session_id, kDatagrams);

  ASSERT_TRUE(net.run_until([&] { return v.stream_datagrams() == kDatagrams; }, 120000))
      << v.stream_datagrams() << " of " << kDatagrams << " arrived";
  EXPECT_EQ(h.window.stalls, 0u);
  EXPECT_EQ(h.window.written_off, 0u);
  EXPECT_GT(h.reports, 0u);
  printf("%llu datagrams relayed in %llu simulated ms, %llu reports\n", (unsigned long long)kDatagrams,
         (unsigned long long)((clock.now() - start) / 1000), (unsigned long long)h.reports);
  // Everything went through the relay, both ways.
  const std::vector<TestRelay::Allocation> allocations = relay->relay.allocations();
  ASSERT_EQ(allocations.size(), 1u);
  EXPECT_GE(allocations[0].forwarded[0], kDatagrams);
  EXPECT_GE(allocations[0].forwarded[1], h.reports);
  // Paced by the window, about one a round trip, rather than by write-offs.
  const uint64_t windows = kDatagrams * kStreamPlainBytes / kWindowBytes + 1;
  EXPECT_LE(clock.now() - start, 2 * windows * kRoundTripUs);
}

}  // namespace
}  // namespace zz_test
