// The relay-name resolver: a detached thread per connection object that keeps
// the named relay servers' addresses fresh and reports them.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "core/netsock/resolve_name.h"
#include "tesk/base.h"
#include "tesk/conn_client.h"
#include "tesk/conn_host_relay.h"
#include "tesk/netsock.h"

namespace {

// Each name is looked up again 120 s after a success and 10 s after a failure.
constexpr uint64_t kAgainAfterSuccessUs = 120ull * 1000000;
constexpr uint64_t kAgainAfterFailureUs = 10ull * 1000000;

// Threads still alive: raised before a thread starts and lowered only after it has freed its
// resolver.
std::atomic<int> g_threads{0};

}  // namespace

// lock guards every field; names holds only hosts that need a lookup, without duplicates, up to
// count.
struct tesk_resolver {
  std::mutex lock;
  std::condition_variable wake;
  bool stop = false;
  tesk_resolver_report report = nullptr;
  void *user = nullptr;
  int count = 0;
  struct {
    char host[254];
    uint16_t port;
    uint64_t next_us;
  } names[TESK_MAX_RELAYS] = {};
};

namespace {

// Owns the resolver: it alone frees it, once the stop flag is seen.
void resolver_run(tesk_resolver *r) {
  // The lock is held throughout except during the blocking lookup.
  std::unique_lock<std::mutex> lock(r->lock);
  for (;;) {
    if (r->stop) break;
    const uint64_t now = tesk_now_us();
    uint64_t earliest = UINT64_MAX;
    int due = -1;
    // The first due entry in order is taken; earliest serves for the sleep when none is due.
    for (int i = 0; i < r->count; ++i) {
      if (r->names[i].next_us < earliest) earliest = r->names[i].next_us;
      if (due < 0 && r->names[i].next_us <= now) due = i;
    }
    if (due < 0) {
      // Count is at least 1 here, so earliest is a real time after now; one extra millisecond past
      // the rounded-up wait makes the entry due on waking: 1500 us away gives 3 ms.
      const uint64_t wait_ms = (earliest - now + 999) / 1000 + 1;
      r->wake.wait_for(lock, std::chrono::milliseconds(wait_ms));
      continue;
    }
    char host[sizeof r->names[0].host];
    memcpy(host, r->names[due].host, sizeof host);
    const uint16_t port = r->names[due].port;
    // Unlocked during the lookup so tesk_resolver_stop can set the flag without waiting for it.
    lock.unlock();
    tesk_rv_endpoint ep;
    const bool ok = tesk_resolve_name(host, &ep) == 0;
    lock.lock();
    // A stop seen after the lookup skips the report; the thread then frees the resolver.
    if (r->stop) break;  // the result is dropped
    if (ok) ep.port = port;
    // Under the resolver's lock: the report takes the object's lock after it,
    // and tesk_resolver_stop cannot return while a report is running.
    r->report(r->user, host, port, ok ? &ep : nullptr);
    // Rescheduled from after the report, so a slow report does not bring the next lookup forward.
    r->names[due].next_us = tesk_now_us() + (ok ? kAgainAfterSuccessUs : kAgainAfterFailureUs);
  }
  // Freed only after unlocking; tesk_resolver_stop notifies under the lock, so it no longer
  // touches the object once the lock is released.
  lock.unlock();
  delete r;
  g_threads.fetch_sub(1);
}

}  // namespace

// Returns null when cfg or report is null, allocation fails, no host needs a lookup or the thread
// cannot start; otherwise the thread owns the resolver and the caller ends it with
// tesk_resolver_stop.
tesk_resolver *tesk_resolver_start(const tesk_relay_config *cfg, tesk_resolver_report report, void *user) {
  if (!cfg || !report) return nullptr;
  tesk_resolver *r = new (std::nothrow) tesk_resolver;
  if (!r) return nullptr;
  r->report = report;
  r->user = user;
  const int servers = cfg->count < 0 ? 0 : cfg->count > TESK_MAX_RELAYS ? TESK_MAX_RELAYS : cfg->count;
  const uint64_t now = tesk_now_us();
  for (int i = 0; i < servers; ++i) {
    const tesk_relay_server &s = cfg->servers[i];
    size_t n = strnlen(s.host, sizeof s.host);
    // An empty host, or one with no terminator within the field, is skipped.
    if (n == 0 || n == sizeof s.host) continue;
    tesk_rv_endpoint literal;
    if (tesk_addr_parse(&literal, s.host, s.port) == 0) continue;
    bool taken = false;
    for (int j = 0; j < r->count && !taken; ++j) {
      // The same host with the same port is looked up once.
      taken = r->names[j].port == s.port && strcmp(r->names[j].host, s.host) == 0;
    }
    if (taken) continue;
    memcpy(r->names[r->count].host, s.host, n + 1);
    r->names[r->count].port = s.port;
    // Due at once, so the first pass of the thread looks it up.
    r->names[r->count].next_us = now;
    ++r->count;
  }
  if (r->count == 0) {
    delete r;
    return nullptr;
  }
  // Raised before the thread starts, so tesk_resolver_threads never misses a running thread;
  // lowered again if it cannot start.
  g_threads.fetch_add(1);
  try {
    std::thread(resolver_run, r).detach();
  } catch (const std::system_error &) {
    g_threads.fetch_sub(1);
    delete r;
    return nullptr;
  }
  return r;
}

// Sets the stop flag and wakes the thread; after this returns the resolver may already be freed,
// so the caller must not use it again.
void tesk_resolver_stop(tesk_resolver *resolver) {
  if (!resolver) return;
  std::lock_guard<std::mutex> lock(resolver->lock);
  resolver->stop = true;
  // Notified under the lock: the thread may free the resolver as soon as the
  // lock is released.
  resolver->wake.notify_one();
}

int tesk_resolver_threads() { return g_threads.load(); }

// Reports each lookup to the client through tesk_client_server_resolved, with a null endpoint on
// failure.
tesk_resolver *tesk_resolver_start_client(tesk_client *client, const tesk_relay_config *cfg) {
  if (!client) return nullptr;
  return tesk_resolver_start(
      cfg,
      [](void *user, const char *host, uint16_t port, const tesk_rv_endpoint *ep) {
        tesk_client_server_resolved(static_cast<tesk_client *>(user), host, port, ep);
      },
      client);
}

// Reports each lookup to the host through tesk_host_server_resolved, with a null endpoint on
// failure.
tesk_resolver *tesk_resolver_start_host(tesk_host *host, const tesk_relay_config *cfg) {
  if (!host) return nullptr;
  return tesk_resolver_start(
      cfg,
      [](void *user, const char *name, uint16_t port, const tesk_rv_endpoint *ep) {
        tesk_host_server_resolved(static_cast<tesk_host *>(user), name, port, ep);
      },
      host);
}
