// Finds hosts on the local network for the connect dialog: for one second it
// broadcasts DISCOVER to port 9876 on every local IPv4 network and collects the
// replies, on a thread and plain UDP socket of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/mailbox.h"

struct DiscoveredHost {
  uint32_t lan_id = 0;         // the host's id; answers are merged by it
  uint32_t ipv4 = 0;           // the first answer's source, host byte order
  uint16_t port = 0;           // the host's port (9876 when it says 0)
  uint16_t screen_width = 0;
  uint16_t screen_height = 0;
  bool in_use = false;
  std::string name;            // UTF-8, control and bidi characters cleaned; "Mac" when empty
};

inline constexpr uint16_t kDiscoveryPort = 9876;
// Distinct hosts one search keeps; replies with further ids are refused.
inline constexpr size_t kDiscoveryMaxHosts = 256;
inline constexpr int kDiscoveryMs = 1000;         // length of a search
inline constexpr int kDiscoveryRoundMs = 300;     // between the three send rounds
inline constexpr int kDiscoveryPollMs = 50;       // how often the thread looks at stop
inline constexpr size_t kDiscoveryDatagram = 1472;

// Parses one reply into list: -1 refused (not a DISCOVER_REPLY, another nonce,
// source 0, own_host_id, or a new id while list holds kDiscoveryMaxHosts),
// 0 merged into the entry with the same id (in use, name and screen size
// updated; address and port kept), 1 appended. source in host byte order.
int discovery_add_reply(std::vector<DiscoveredHost> &list, const uint8_t *reply, size_t len, uint32_t nonce,
                        uint32_t source, uint32_t own_host_id);

// The broadcast targets of one search in host byte order: 255.255.255.255
// first, then the directed broadcast of every up, non-loopback adapter address
// (not 0.0.0.0, 127/8 or 224/4) with a prefix of 1 to 30 bits, each once.
// Adapters come from the library's adapter enumerator (its test seam
// included). Logs each adapter.
std::vector<uint32_t> discovery_targets();

class LanSearch {
 public:
  LanSearch() = default;
  ~LanSearch();  // runs stop()
  LanSearch(const LanSearch &) = delete;
  LanSearch &operator=(const LanSearch &) = delete;

  // UI thread. Stops a search still running, clears the results and starts a
  // new one. mailbox (may be null) gets message with wParam 1 when the list
  // changed (at most one such message outstanding until results() is read)
  // and wParam 0 once at the end, unless stopped.
  void start(platform::MailboxPtr mailbox, uint32_t message = platform::kMsgDiscovery);
  // UI thread. Ends the search within about 50 ms; nothing is posted after it
  // returns (messages already queued may still arrive).
  void stop();
  // A consistent copy of the hosts found; kept after the search ends until the
  // next start. Reading it allows the next "list changed" message.
  std::vector<DiscoveredHost> results();
  bool running() const { return running_.load(); }

  // Test seam: the host id of this process (0 = none), in place of the
  // identity's; replies carrying it are left out. Set before start.
  void set_own_host_id_for_tests(uint32_t id) { own_id_override_ = id; has_own_id_override_ = true; }
  // Test seam: called in place of poll() for the search's socket, with the
  // same timeout; returns what poll() would (>0 readable, 0 timed out). The
  // search reads its time from tesk_now_us, so a fake clock the hook advances
  // drives it in simulated time. Set before start; empty restores poll().
  void set_wait_for_tests(std::function<int(int fd, int timeout_ms)> wait) { wait_override_ = std::move(wait); }
  // True from the moment stop() is called until the next start.
  bool stop_requested() const { return stop_.load(); }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> change_pending_{false};
  std::mutex mutex_;
  std::vector<DiscoveredHost> results_;
  uint32_t own_id_override_ = 0;
  bool has_own_id_override_ = false;
  std::function<int(int, int)> wait_override_;

  void run(platform::MailboxPtr mailbox, uint32_t message);
};
