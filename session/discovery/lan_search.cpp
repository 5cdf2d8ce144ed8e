// LanSearch: one second of DISCOVER broadcasts on every local IPv4 network and
// the replies collected as DiscoveredHost records.
#include "session/discovery/lan_search.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <tesk.h>

#include "session/link/display_text.h"
#include "system/combined.h"
#include "system/log/client_log.h"

namespace {

// Capacity of the adapter array that discovery_targets hands to tesk_net_adapters; only the first
// n entries it reports are read.
constexpr int kAdapterMax = 256;
// With kDiscoveryRoundMs at 300, the three rounds go out at about 0, 300 and 600 ms of the 1000 ms
// search.
constexpr int kSendRounds = 3;
constexpr int kReadsPerWake = 256;  // then stop and time are looked at again

// a[0] is the most significant byte, so the bytes 192,168,1,20 give 0xC0A80114, the host byte
// order used for every address here.
uint32_t be32(const uint8_t a[4]) { return uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3]; }

uint64_t clock_ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// The library's monotonic clock, so that a test's fake clock reaches the search too.
uint64_t now_ms() { return tesk_now_us() / 1000; }

// A nonce no earlier search of this or another process is likely to share.
uint32_t make_nonce() {
  // The seed mixes monotonic nanoseconds, the process id in the high half and wall-clock
  // milliseconds, so two processes or two searches seldom start from the same value.
  uint64_t x = clock_ns(CLOCK_MONOTONIC) ^ (uint64_t(uint32_t(getpid())) << 32) ^ (clock_ns(CLOCK_REALTIME) / 1000000);
  // The add, xor-shift and multiply steps spread every seed bit over the low 32 bits kept below.
  x += 0x9E3779B97F4A7C15ull;
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  const uint32_t nonce = uint32_t(x);
  // Zero is replaced by 1, so the nonce sent is never 0.
  return nonce ? nonce : 1;
}

// The prefix length of a contiguous mask, or -1.
int prefix_length(uint32_t mask) {
  // Counts the leading one bits, then rebuilds a mask of that length and compares: 0xFFFFFF00
  // gives 24, while 0xFF00FF00 rebuilds to 0xFF000000 and gives -1.
  int n = 0;
  while (n < 32 && (mask & (0x80000000u >> n))) ++n;
  // n == 0 is handled apart because shifting a 32-bit value by 32 is undefined.
  const uint32_t rebuilt = n ? 0xFFFFFFFFu << (32 - n) : 0;
  return rebuilt == mask ? n : -1;
}

}  // namespace

int discovery_add_reply(std::vector<DiscoveredHost> &list, const uint8_t *reply, size_t len, uint32_t nonce,
                        uint32_t source, uint32_t own_host_id) {
  tesk_header hdr{};
  tesk_discover_reply r{};
  // The header is checked first, so other packet types are refused before the reply decoder runs.
  if (!reply || tesk_decode_header(reply, len, &hdr) != 0 || hdr.type != TESK_PKT_DISCOVER_REPLY) return -1;
  if (tesk_decode_discover_reply(reply, len, &r) != 0 || r.nonce != nonce || source == 0) return -1;
  if (own_host_id != 0 && r.host_id == own_host_id) return -1;  // this process's own host

  DiscoveredHost h;
  h.lan_id = r.host_id;
  h.ipv4 = source;
  // A reply with port 0 means the default discovery port.
  h.port = r.port ? r.port : kDiscoveryPort;
  h.screen_width = r.width;
  h.screen_height = r.height;
  h.in_use = r.in_use != 0;
  if (r.name_len == 0 || r.name[0] == 0) {
    h.name = "Mac";
  } else {
    char clean[TESK_NAME_SIZE];
    conn_clean_name(clean, r.name);
    h.name = clean;
  }
  // Entries merge by lan_id: a host answering twice, even from another interface, stays one entry
  // with the address and port of its first reply.
  for (DiscoveredHost &e : list) {
    if (e.lan_id != h.lan_id) continue;
    e.in_use = h.in_use;
    e.name = h.name;
    e.screen_width = h.screen_width;
    e.screen_height = h.screen_height;
    return 0;
  }
  // The cap applies only to new ids; updates to listed hosts still merge when the list is full.
  if (list.size() >= kDiscoveryMaxHosts) return -1;  // a flood of made-up ids
  list.push_back(std::move(h));
  return 1;
}

std::vector<uint32_t> discovery_targets() {
  // The limited broadcast is always first, so it is sent even when adapter enumeration fails.
  std::vector<uint32_t> targets{0xFFFFFFFFu};
  std::vector<tesk_net_adapter_addr> adapters(kAdapterMax);
  const int n = tesk_net_adapters(adapters.data(), kAdapterMax);
  if (n < 0) {
    vlog("discovery: adapter list failed (%d), using 255.255.255.255 only", errno);
    return targets;
  }
  for (int i = 0; i < n; ++i) {
    const tesk_net_adapter_addr &a = adapters[size_t(i)];
    if (!a.up || a.loopback) continue;
    const uint32_t addr = be32(a.addr);
    if (addr == 0 || (addr >> 24) == 127 || addr >= 0xE0000000u) continue;
    const int prefix = prefix_length(a.mask);
    std::string broadcast_text = "(no broadcast)";
    uint32_t broadcast = 0;
    if (prefix >= 1 && prefix <= 30) {
      broadcast = addr | ~a.mask;
      broadcast_text = discovery_ip_string(broadcast);
    }
    // One byte more than a.name, zero-filled, so the copy is terminated even when the adapter name
    // fills its field.
    char name[sizeof a.name + 1] = {};
    memcpy(name, a.name, sizeof a.name);
    vlog("discovery: adapter \"%s\" %s/%d -> %s", name[0] ? log_clean(name).c_str() : "?",
         discovery_ip_string(addr).c_str(), prefix, broadcast_text.c_str());
    // Two adapters on the same network yield one target.
    if (broadcast && std::find(targets.begin(), targets.end(), broadcast) == targets.end())
      targets.push_back(broadcast);
  }
  return targets;
}

// stop() joins the thread, so run never touches a destroyed object.
LanSearch::~LanSearch() { stop(); }

void LanSearch::start(platform::MailboxPtr mailbox, uint32_t message) {
  // The previous thread is joined before results_ is cleared, so it cannot write stale hosts after
  // the clear.
  stop();
  running_ = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.clear();
  }
  // Cleared so that the first change of the new search can post a message.
  change_pending_ = false;
  stop_ = false;
  running_ = true;
  thread_ = std::thread(&LanSearch::run, this, std::move(mailbox), message);
}

void LanSearch::stop() {
  // run checks stop_ on every pass and waits at most kDiscoveryPollMs per poll, which bounds how
  // long join blocks.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  running_ = false;
}

std::vector<DiscoveredHost> LanSearch::results() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Cleared under the lock, so a change stored after this read posts a new message.
  change_pending_ = false;
  return results_;
}

void LanSearch::run(platform::MailboxPtr mailbox, uint32_t message) {
  // The override wins once set, even with 0, which means no own id.
  const uint32_t own_id = has_own_id_override_ ? own_id_override_ : combined::self_host_id();
  std::vector<DiscoveredHost> found;
  size_t target_count = 0;
  // Non-blocking, so the read loop below ends with an error once the socket is drained.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    vlog("discovery: socket() failed (%d)", errno);
  } else {
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
      vlog("discovery: SO_BROADCAST failed (%d)", errno);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the system pick the source port that replies come back to.
    if (bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) vlog("discovery: bind failed (%d)", errno);

    const std::vector<uint32_t> targets = discovery_targets();
    target_count = targets.size();
    // A fresh nonce per search makes discovery_add_reply drop late replies to earlier searches.
    const uint32_t nonce = make_nonce();
    uint8_t packet[TESK_DISCOVER_SIZE];
    const tesk_header hdr{TESK_PKT_DISCOVER, 0, 0};
    const size_t packet_len = tesk_encode_discover(packet, sizeof packet, &hdr, nonce);

    const uint64_t t0 = now_ms();
    int round = 0;
    uint8_t buf[kDiscoveryDatagram];
    while (!stop_) {
      const uint64_t elapsed = now_ms() - t0;
      if (elapsed >= uint64_t(kDiscoveryMs)) break;
      // Round r goes out once elapsed reaches r * kDiscoveryRoundMs; a late pass sends only one
      // round, and the next pass sends the one after.
      if (round < kSendRounds && elapsed >= uint64_t(round) * kDiscoveryRoundMs) {
        for (uint32_t t : targets) {
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_port = htons(kDiscoveryPort);
          to.sin_addr.s_addr = htonl(t);
          // Only first-round failures are logged, so a failing target logs once, not three times.
          if (sendto(fd, packet, packet_len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0 && round == 0)
            vlog("discovery: send to %s failed (%d)", discovery_ip_string(t).c_str(), errno);
        }
        ++round;
      }
      // The wait ends at the next send or the deadline, capped at kDiscoveryPollMs: after round 1
      // at 10 ms it is min(50, 290) = 50; after all rounds at 980 ms it is 20.
      const uint64_t next = round < kSendRounds ? uint64_t(round) * kDiscoveryRoundMs : uint64_t(kDiscoveryMs);
      const uint64_t now = now_ms() - t0;
      const int wait = int(std::min<uint64_t>(kDiscoveryPollMs, next > now ? next - now : 0));
      pollfd p{fd, POLLIN, 0};
      // A timeout or error skips the reads and loops back to the deadline check.
      if ((wait_override_ ? wait_override_(fd, wait) : poll(&p, 1, wait)) <= 0) continue;
      for (int i = 0; i < kReadsPerWake && !stop_; ++i) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        // With MSG_TRUNC a UDP read returns the full datagram length, so an oversized datagram
        // shows as n > sizeof buf and is skipped on the next line.
        const ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n < 0) break;  // drained (or a transient error)
        if (n == 0 || size_t(n) > sizeof buf || from.sin_family != AF_INET) continue;
        // found belongs to this thread; results_ gets a copy under the lock only when a reply
        // merged or appended.
        if (discovery_add_reply(found, buf, size_t(n), nonce, ntohl(from.sin_addr.s_addr), own_id) < 0) continue;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          results_ = found;
        }
        // One "list changed" message at a time: the window reads the whole
        // list anyway, and a flood of replies must not flood its queue.
        if (mailbox && !change_pending_.exchange(true)) mailbox->post(message, 1, 0);
      }
    }
    ::close(fd);
  }
  vlog("discovery: %zu host(s) found via %zu target(s)", found.size(), target_count);
  // Cleared before the final post, so a receiver of wParam 0 already sees running() false.
  running_ = false;
  // The end message is skipped after stop(), which stop()'s promise that nothing follows it relies
  // on.
  if (!stop_ && mailbox) mailbox->post(message, 0, 0);
}
