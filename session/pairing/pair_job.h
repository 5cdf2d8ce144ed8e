// Pairs this PC with a host it does not know yet, by the host's PIN or
// password, on a thread, socket and library client of its own; the result is
// the paired host for known-hosts.txt.
#pragma once

#include <tesk.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/mailbox.h"
#include "session/link/candidate.h"

struct PairRequest {
  tesk_keypair identity{};     // this PC's key pair
  std::string own_name;        // UTF-8, as the host shows it
  std::string key_code;        // the host's key code when pairing by key code, else empty
  std::vector<Candidate> candidates;
  std::vector<std::string> host_names;  // "name" or "name:port", resolved off the job's loop
  uint32_t lan_id = 0;         // host id from the LAN search, 0 = none
  std::string secret;          // PIN or password; wiped by the job as soon as it is used
  bool relay_allowed = true;   // false forbids relayed paths
};

struct PairResult {
  bool done = false;   // ended with an answer or after the time limit (false while running and after cancel)
  bool ok = false;     // paired
  int32_t reason = 0;  // TESK_PAIR_FAIL_* (5 no answer) when not ok
  int32_t kind = 0;    // TESK_PAIR_PIN, TESK_PAIR_PASSWORD or TESK_PAIR_APPROVAL
  tesk_known_host host{};  // filled when ok
};

inline constexpr uint64_t kPairTimeLimitUs = 30000000;  // no answer in 30 s: done, reason 5
inline constexpr int kPairPollMs = 50;                  // how often the loop looks at cancel
inline constexpr uint16_t kPairDefaultPort = 9876;

class PairJob {
 public:
  PairJob() = default;
  ~PairJob();  // cancels a job still running
  PairJob(const PairJob &) = delete;
  PairJob &operator=(const PairJob &) = delete;

  // Cancels a running job, clears the result and starts pairing with a copy of
  // request. When the job ends without being cancelled, mailbox (when not
  // null) gets message (wParam 0, lParam 0).
  void start(const PairRequest &request, platform::MailboxPtr mailbox,
             uint32_t message = platform::kMsgPaired);
  // Stops the job within about 50 ms, also while a host name still resolves;
  // a cancelled job posts nothing.
  void cancel();
  // Waits for the job to end (at most about 30 s).
  void wait();
  // A copy of the result; final once the message arrived or wait returned.
  PairResult result() const;
  bool running() const { return running_.load(); }

  // Test seam: called in place of the wait on the job's socket, with the same
  // timeout in ms. The job reads its time from tesk_now_us, so a fake clock
  // the hook advances drives it in simulated time. Set before start; empty
  // restores the real wait.
  void set_wait_for_tests(std::function<void(int timeout_ms)> wait) { wait_override_ = std::move(wait); }
  // True from the moment cancel() is called until the next start.
  bool cancel_requested() const { return cancel_.load(); }

 private:
  std::thread thread_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> running_{false};
  mutable std::mutex mutex_;
  PairResult result_;
  std::function<void(int)> wait_override_;

  void run(PairRequest request, platform::MailboxPtr mailbox, uint32_t message);
};
