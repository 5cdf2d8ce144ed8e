// PairJob against the test host's PIN pairing: the right PIN pairs and keeps
// the endpoint, a wrong one fails with its reason, and cancel holds while a
// host name still resolves; how soon cancel is seen, on a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "session/link_harness.h"
#include "session/pairing/pair_job.h"
#include "support/fakes.h"
#include "support/held_waits.h"
#include "support/temp_home.h"

namespace {

using namespace zz_session_test;

class PairJobThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tesk_keypair_generate(&me), 0);
    host = start_test_host({"--pin-pairing", "60"});
    ASSERT_FALSE(host.fields.empty());
    std::string line;
    ASSERT_TRUE(host.process->wait_line("pin", 5000, &line));
    pin = zz_test::line_fields(line)["value"];
    ASSERT_EQ(pin.size(), 6u);
  }

  PairRequest request(const std::string &secret) {
    PairRequest r;
    r.identity = me;
    r.own_name = "pair test";
    r.candidates.push_back(Candidate{endpoint_of("127.0.0.1", host.port()), 0});
    r.lan_id = 4242;
    r.secret = secret;
    r.relay_allowed = false;
    return r;
  }

  platform::MailboxPtr counting_mailbox() {
    return platform::Mailbox::to_function([this](uint32_t message, intptr_t, intptr_t) {
      if (message == platform::kMsgPaired) ++posts;
    });
  }

  zz_test::TempHome home;
  tesk_keypair me{};
  HostProcess host;
  std::string pin;
  std::atomic<int> posts{0};
};

TEST_F(PairJobThreads, TheRightPinPairsAndKeepsTheEndpointAndLanId) {
  PairJob job;
  job.start(request(pin), counting_mailbox());
  job.wait();
  const PairResult r = job.result();
  EXPECT_TRUE(r.done);
  ASSERT_TRUE(r.ok) << "reason " << r.reason;
  EXPECT_EQ(r.kind, TESK_PAIR_PIN);
  EXPECT_EQ(memcmp(r.host.key, host.key().data(), 32), 0);
  EXPECT_STREQ(r.host.name, "test host");
  EXPECT_NE(r.host.added, 0u);
  EXPECT_EQ(r.host.added, r.host.last_connected);
  // Loopback is not a relay: the endpoint is kept under its class.
  const tesk_rv_endpoint want = endpoint_of("127.0.0.1", host.port());
  const tesk_rv_endpoint &got = tesk_addr_path_class(&want) == TESK_PATH_LAN ? r.host.lan : r.host.direct;
  EXPECT_TRUE(tesk_rv_endpoint_equal(&got, &want));
  if (tesk_addr_path_class(&want) == TESK_PATH_LAN) {
    EXPECT_EQ(r.host.lan_id, 4242u);
  }
  EXPECT_EQ(posts.load(), 1);
  EXPECT_FALSE(job.running());
}

TEST_F(PairJobThreads, AWrongPinFailsWithReasonOneAndNoWindowGetsNothing) {
  const std::string wrong = std::to_string((std::stoul(pin) + 1) % 1000000 + 1000000).substr(1);
  PairJob job;
  job.start(request(wrong), nullptr);
  job.wait();
  const PairResult r = job.result();
  EXPECT_TRUE(r.done);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, 1);
  EXPECT_EQ(r.kind, TESK_PAIR_PIN);
  EXPECT_EQ(r.host.added, 0u);
}

TEST_F(PairJobThreads, CancelReturnsQuicklyWhileAHostNameBlocksAndPostsNothing) {
  TestResolver resolver;
  resolver.block("stuck.test", endpoint_of("127.0.0.1"));
  PairRequest req = request(pin);
  req.candidates.clear();
  req.host_names = {"stuck.test:" + host.fields["port"]};
  PairJob job;
  job.start(req, counting_mailbox());
  // Cancelled only once the job is inside the lookup that never ends by itself.
  ASSERT_TRUE(resolver.wait_started("stuck.test", 10000));
  EXPECT_EQ(resolver.started("stuck.test"), 1);
  EXPECT_TRUE(job.running());
  const auto t0 = std::chrono::steady_clock::now();
  job.cancel();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // The lookup never ends by itself, so any return shows cancel did not wait
  // for it; the bound only keeps a loaded machine's scheduling out of it. How
  // soon the job sees a cancel is judged on a fake clock (below).
  EXPECT_LT(ms, 5000) << "cancel waited for the blocked name lookup";
  EXPECT_FALSE(job.result().done);
  EXPECT_FALSE(job.running());
  resolver.release();
  EXPECT_TRUE(resolver.wait_finished("stuck.test", 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the job's steps after the lookup
  EXPECT_EQ(posts.load(), 0);

  // A new start after a cancel pairs normally (the blocked name now resolves).
  job.start(request(pin), counting_mailbox());
  job.wait();
  EXPECT_TRUE(job.result().ok);
  EXPECT_EQ(posts.load(), 1);
}

TEST_F(PairJobThreads, CancelRightAfterStartLeavesDoneFalse) {
  PairJob job;
  job.start(request(pin), counting_mailbox());
  job.cancel();
  EXPECT_FALSE(job.running());
  // Pairing over loopback may already have finished; if not, nothing is done.
  const PairResult r = job.result();
  if (!r.ok) {
    EXPECT_FALSE(r.done);
  }
}

// The job's waits are taken on a fake clock, and Cancel arrives at the start of
// a wait 200 ms in (the worst moment). The job must look at cancel again within
// one poll interval, 50 ms, of simulated time: the add-host dialog waits for it.
TEST(PairJobFakeClockThreads, CancelIsSeenWithinOnePollIntervalOfSimulatedTime) {
  constexpr uint64_t kCancelAfterMs = 200;
  constexpr uint64_t kSeenWithinMs = 50;
  zz_test::TempHome home;
  tesk_keypair me{};
  ASSERT_EQ(tesk_keypair_generate(&me), 0);
  zz_test::FakeClock clock;
  zz_test::HeldWaits held(clock, kCancelAfterMs);
  std::atomic<int> posts{0};

  PairRequest req;
  req.identity = me;
  req.own_name = "pair test";
  req.candidates.push_back(Candidate{endpoint_of("127.0.0.1", 9), 0});  // nobody answers
  req.secret = "123456";
  req.relay_allowed = false;
  PairJob job;
  job.set_wait_for_tests([&](int timeout_ms) { held.wait(timeout_ms); });
  job.start(req, platform::Mailbox::to_function([&](uint32_t message, intptr_t, intptr_t) {
              if (message == platform::kMsgPaired) ++posts;
            }));
  ASSERT_TRUE(held.wait_held(std::chrono::seconds(20))) << "the job never waited 200 ms of simulated time";
  std::thread canceller([&] { job.cancel(); });
  while (!job.cancel_requested()) std::this_thread::yield();
  held.release();
  canceller.join();

  EXPECT_FALSE(job.running());
  const uint64_t seen_after_us = clock.now() - held.held_at_us();
  EXPECT_LE(seen_after_us, kSeenWithinMs * 1000)
      << "cancel was seen " << seen_after_us / 1000 << " ms of simulated time after it came";
  for (int w : held.waits()) EXPECT_LE(w, int(kSeenWithinMs));
  EXPECT_FALSE(job.result().done);
  EXPECT_EQ(posts.load(), 0) << "a cancelled job posted its end";
}

}  // namespace
