// Shared pieces of the session tests: recording user, pump, test host, resolver.
#include "session/link_harness.h"

#include <gtest/gtest.h>

#include "e2e/child_process.h"

namespace zz_session_test {

// The thread waits on the link's socket until the link's next service time at most, drains what
// has arrived through receive, then services the link. Whatever receive produces goes to the owner
// as if the link had delivered it.
Pump::Pump(ConnLink &link, RecordingUser &owner) : link_(link), owner_(owner) {
  thread_ = std::thread([this] {
    uint8_t buf[2048], out[2048];
    uint64_t next = 0;
    while (!stop_) {
      const tesk_socket s = link_.socket();
      const uint64_t now = tesk_now_us();
      // The wait is rounded up to whole milliseconds and capped at 5. A deadline 2,300 µs away
      // gives (2300 + 999) / 1000 = 3 ms, and one 40 ms away gives 5. On the first round next is
      // 0, so the wait is 0.
      const int wait_ms = next > now ? int(std::min<uint64_t>((next - now + 999) / 1000, 5)) : 0;
      tesk_udp_wait(&s, 1, wait_ms);
      // At most 256 datagrams are read per round, so a steady stream cannot keep service from
      // running.
      for (int i = 0; i < 256; ++i) {
        tesk_rv_endpoint from{};
        const int n = tesk_udp_recv(s, buf, sizeof buf, &from);
        if (n < 0) break;
        size_t len = 0;
        // The owner's session is read afresh for each datagram. When receive returns true, out
        // holds len bytes meant for the owner.
        if (link_.receive(&owner_, owner_.current_session(), buf, size_t(n), from, out, sizeof out, &len))
          owner_.own_packet(out, len);
      }
      // service returns the next time it wants to run, on the tesk_now_us clock, and that time
      // sets the next round's wait.
      next = link_.service(tesk_now_us());
    }
  });
}

Pump::~Pump() { stop(); }

void Pump::stop() {
  stop_ = true;
  // The joinable check makes the destructor's stop a no-op after an explicit stop.
  if (thread_.joinable()) thread_.join();
}

// at throws std::out_of_range when the host line was never read and fields is empty.
uint16_t HostProcess::port() const { return uint16_t(std::stoul(fields.at("port"))); }

std::vector<uint8_t> HostProcess::key() const {
  std::vector<uint8_t> k(32);
  const std::string &h = fields.at("key");
  // Each byte comes from two hex digits of the 64-character field: "0a1f…" gives k[0] = 10 and
  // k[1] = 31.
  for (size_t i = 0; i < 32; ++i) k[i] = uint8_t(std::stoul(h.substr(i * 2, 2), nullptr, 16));
  return k;
}

HostProcess start_test_host(const std::vector<std::string> &extra) {
  std::vector<std::string> argv = {ZZ_TEST_HOST, "--max-seconds", "60"};
  bool has_bind = false;
  // Any --bind in extra drops the default loopback bind and port 0.
  for (const auto &a : extra) has_bind |= a == "--bind";
  if (!has_bind) argv.insert(argv.end(), {"--bind", "127.0.0.1", "--port", "0"});
  argv.insert(argv.end(), extra.begin(), extra.end());
  HostProcess h;
  h.process = std::make_unique<zz_test::ChildProcess>(argv);
  std::string line;
  // A bound for a host that never starts: a sanitizer build on a busy machine takes well over 10 s.
  if (h.process->wait_line("host", 60000, &line)) h.fields = zz_test::line_fields(line);
  return h;
}

std::string hex_of(const uint8_t *data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // The high nibble comes first, in lower case: 0xA5 gives "a5".
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}

tesk_rv_endpoint endpoint_of(const std::string &text, uint16_t port) {
  tesk_rv_endpoint ep{};
  // EXPECT rather than ASSERT, so a bad text is recorded as a failure and a zeroed endpoint still
  // comes back.
  EXPECT_EQ(tesk_addr_parse(&ep, text.c_str(), port), 0) << text;
  return ep;
}

TestResolver::TestResolver() {
  // this is the user pointer that resolve casts back.
  const tesk_name_resolver r{&TestResolver::resolve, this};
  tesk_set_name_resolver(&r);
}

TestResolver::~TestResolver() {
  // The resolver is unregistered first and then released, so blocked lookups wake before the wait
  // below counts them out.
  tesk_set_name_resolver(nullptr);
  release();
  // Threads still inside resolve must leave before this object goes.
  while (inside_.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void TestResolver::add(const std::string &name, const tesk_rv_endpoint &ep) {
  std::lock_guard<std::mutex> lock(mutex_);
  known_[name] = ep;
}

void TestResolver::block(const std::string &name, const tesk_rv_endpoint &ep) {
  std::lock_guard<std::mutex> lock(mutex_);
  blocked_[name] = ep;
}

int TestResolver::started(const std::string &name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = started_names_.find(name);
  return it == started_names_.end() ? 0 : it->second;
}

int TestResolver::finished(const std::string &name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = finished_names_.find(name);
  return it == finished_names_.end() ? 0 : it->second;
}

bool TestResolver::wait_started(const std::string &name, int timeout_ms) {
  return wait_count(started_names_, name, timeout_ms);
}

bool TestResolver::wait_finished(const std::string &name, int timeout_ms) {
  return wait_count(finished_names_, name, timeout_ms);
}

bool TestResolver::wait_count(const std::map<std::string, int> &counts, const std::string &name, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    auto it = counts.find(name);
    return it != counts.end() && it->second > 0;
  });
}

void TestResolver::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  // released_ is never cleared: once it is set, later lookups of blocked names return at once.
  released_ = true;
  cv_.notify_all();
}

int TestResolver::resolve(void *user, const char *host, tesk_rv_endpoint *out) {
  auto *self = static_cast<TestResolver *>(user);
  // The count rises before any lock is taken, so the destructor's wait covers the whole call,
  // including a blocked wait.
  ++self->inside_;
  // rc stays -1 for a name in neither map, and *out is then left untouched.
  int rc = -1;
  {
    std::unique_lock<std::mutex> lock(self->mutex_);
    // The lookup is counted and announced before anything else, so wait_started returns even while
    // this call blocks.
    ++self->started_names_[host];
    self->cv_.notify_all();
    // known_ is checked first, so a name that was both added and blocked resolves at once.
    auto k = self->known_.find(host);
    if (k != self->known_.end()) {
      *out = k->second;
      rc = 0;
    } else if (auto b = self->blocked_.find(host); b != self->blocked_.end()) {
      self->cv_.wait(lock, [&] { return self->released_; });
      *out = b->second;
      rc = 0;
    }
  }
  if (rc == 0) out->port = 0;  // the caller puts the port in
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    ++self->finished_names_[host];
    self->cv_.notify_all();
  }
  --self->inside_;
  return rc;
}

}  // namespace zz_session_test
