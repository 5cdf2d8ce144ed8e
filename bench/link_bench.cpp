// ConnLink::receive beside a bare tesk_client_receive: sealed 1400-byte video
// datagrams of one up session, each side fed by a host of its own, in one run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <tesk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "session/link/conn_link.h"
#include "system/keystore.h"

namespace {

constexpr size_t kDatagram = 1400;
constexpr size_t kBatch = 1024;
constexpr size_t kBuffer = 2048;

std::vector<uint8_t> video_plain() {
  std::vector<uint8_t> plain(kDatagram - TESK_SEAL_OVERHEAD, 0x5A);
  plain[0] = TESK_MAGIC;
  plain[1] = TESK_VERSION_PLAIN;
  plain[2] = TESK_PKT_VIDEO_SHARD;
  return plain;
}

// Resolves nothing: the bench never asks the machine's resolver (the relay
// list of a fresh home names a server that must not be looked up).
int resolve_nothing(void *, const char *, tesk_rv_endpoint *) { return -1; }

// A host on a loopback socket, pumped by hand.
struct LoopbackHost {
  tesk_socket sock = TESK_INVALID_SOCKET;
  tesk_host *host = nullptr;
  tesk_keypair key{};
  uint32_t session = 0;

  explicit LoopbackHost(const uint8_t viewer_key[32]) {
    tesk_keypair_generate(&key);
    tesk_rv_endpoint bind{};
    if (tesk_addr_parse(&bind, "127.0.0.1", 0) != 0) std::abort();
    sock = tesk_udp_open(4, &bind, 0);
    tesk_host_config hc{};
    hc.identity = key;
    hc.user = &sock;
    hc.send = [](void *u, const tesk_rv_endpoint *to, const uint8_t *d, size_t n) {
      tesk_udp_send(*static_cast<tesk_socket *>(u), to, d, int(n));
    };
    tesk_client_list list{};
    list.count = 1;
    memcpy(list.entries[0].key, viewer_key, 32);
    host = tesk_host_create(&hc, &list, nullptr);
  }
  ~LoopbackHost() {
    tesk_host_destroy(host);
    tesk_udp_close(sock);
  }
  void pump() {
    uint8_t buf[kBuffer], out[kBuffer];
    for (;;) {
      tesk_rv_endpoint from{};
      const int n = tesk_udp_recv(sock, buf, sizeof buf, &from);
      if (n < 0) break;
      size_t len = 0;
      tesk_recv_info info{};
      if (tesk_host_receive(host, buf, size_t(n), &from, out, sizeof out, &len, &info) == 1) session = info.session_id;
    }
    tesk_host_tick(host);
  }
  void seal_batch(std::vector<std::vector<uint8_t>> &batch) {
    static const std::vector<uint8_t> plain = video_plain();
    batch.resize(kBatch);
    for (auto &d : batch) {
      d.resize(kDatagram);
      d.resize(tesk_host_seal(host, session, plain.data(), plain.size(), d.data(), d.size(), nullptr));
    }
  }
  tesk_rv_endpoint endpoint() const {
    tesk_rv_endpoint ep{};
    if (tesk_addr_parse(&ep, "127.0.0.1", tesk_udp_local_port(sock)) != 0) std::abort();
    return ep;
  }
};

struct Screen : LinkUser {
  uint32_t session = 0;
  void link_session(uint32_t s, int32_t) override { session = s; }
  void link_path(int32_t) override {}
  void link_packet(const uint8_t *, size_t) override {}
  void link_note() override {}
};

// The viewer through ConnLink, as the socket-owning screen drives it.
struct LinkSide {
  tesk_keypair me{};
  std::unique_ptr<LoopbackHost> host;
  ConnLink link;
  Screen screen;
  bool up = false;

  LinkSide() {
    tesk_keypair_generate(&me);
    host = std::make_unique<LoopbackHost>(me.public_key);
    LinkOptions o;
    o.identity = me;
    o.own_name = "bench";
    memcpy(o.host_key, host->key.public_key, 32);
    o.candidates.push_back(Candidate{host->endpoint(), 0});
    o.relay_allowed = false;
    if (!link.open(o, nullptr)) return;
    link.want_session(&screen, true);
    uint8_t buf[kBuffer], out[kBuffer];
    for (int round = 0; round < 2000 && !(screen.session && host->session); ++round) {
      const tesk_socket s[2] = {link.socket(), host->sock};
      tesk_udp_wait(s, 2, 2);
      for (;;) {
        tesk_rv_endpoint from{};
        const int n = tesk_udp_recv(link.socket(), buf, sizeof buf, &from);
        if (n < 0) break;
        size_t len = 0;
        link.receive(&screen, screen.session, buf, size_t(n), from, out, sizeof out, &len);
      }
      link.service(tesk_now_us());
      host->pump();
      // The host knows the session once the viewer's first packet arrives.
      if (screen.session && !host->session) {
        const uint8_t hello[16] = {TESK_MAGIC, TESK_VERSION_PLAIN, TESK_PKT_PING};
        link.send(screen.session, hello, sizeof hello);
      }
    }
    up = screen.session && host->session;
  }
};

// The same datagrams straight into a library client of its own.
struct ClientSide {
  tesk_keypair me{};
  std::unique_ptr<LoopbackHost> host;
  tesk_socket sock = TESK_INVALID_SOCKET;
  tesk_client *client = nullptr;
  uint32_t session = 0;
  bool up = false;

  ClientSide() {
    tesk_keypair_generate(&me);
    host = std::make_unique<LoopbackHost>(me.public_key);
    sock = tesk_udp_open(4, nullptr, 0);
    tesk_client_config cc{};
    cc.identity = me;
    cc.user = &sock;
    cc.has_host_key = 1;
    memcpy(cc.host_key, host->key.public_key, 32);
    // Configured as the link configures its client, so both do the same work.
    cc.relay_mode = TESK_RELAY_NEVER;
    cc.relays = keystore::load_relays();
    cc.lan_count = tesk_net_local_endpoints(cc.lan, 4, tesk_udp_local_port(sock));
    cc.name = "bench";
    cc.send = [](void *u, const tesk_rv_endpoint *to, const uint8_t *d, size_t n) {
      tesk_udp_send(*static_cast<tesk_socket *>(u), to, d, int(n));
    };
    client = tesk_client_create(&cc);
    tesk_secure_wipe(&cc.relays, sizeof cc.relays);
    const tesk_rv_endpoint ep = host->endpoint();
    tesk_client_add_candidate(client, &ep, 0);
    tesk_client_connect(client);
    uint8_t buf[kBuffer], out[kBuffer];
    for (int round = 0; round < 2000 && !(session && host->session); ++round) {
      const tesk_socket s[2] = {sock, host->sock};
      tesk_udp_wait(s, 2, 2);
      for (;;) {
        tesk_rv_endpoint from{};
        const int n = tesk_udp_recv(sock, buf, sizeof buf, &from);
        if (n < 0) break;
        size_t len = 0;
        tesk_recv_info info{};
        tesk_client_receive(client, buf, size_t(n), &from, out, sizeof out, &len, &info);
      }
      tesk_client_tick(client);
      tesk_event ev;
      while (tesk_client_poll_event(client, &ev))
        if (ev.type == TESK_EV_SESSION_UP) session = ev.session_id;
      host->pump();
      if (session && !host->session) {
        const uint8_t hello[16] = {TESK_MAGIC, TESK_VERSION_PLAIN, TESK_PKT_PING};
        uint8_t sealed[kBuffer];
        tesk_rv_endpoint to{};
        const size_t n = tesk_client_seal(client, session, hello, sizeof hello, sealed, sizeof sealed, &to);
        if (n) tesk_udp_send(sock, &to, sealed, int(n));
      }
    }
    up = session && host->session;
  }
  ~ClientSide() {
    tesk_client_destroy(client);
    tesk_udp_close(sock);
  }
};

LinkSide *g_link = nullptr;
ClientSide *g_client = nullptr;

void BM_LinkReceive(benchmark::State &state) {
  std::vector<std::vector<uint8_t>> batch;
  uint8_t out[kBuffer];
  const tesk_rv_endpoint from = g_link->host->endpoint();
  size_t ok = 0;
  for (auto _ : state) {
    state.PauseTiming();
    g_link->host->seal_batch(batch);
    state.ResumeTiming();
    for (const auto &d : batch) {
      size_t n = 0;
      ok += g_link->link.receive(&g_link->screen, g_link->screen.session, d.data(), d.size(), from, out, sizeof out,
                                 &n);
    }
  }
  if (ok != size_t(state.iterations()) * kBatch) state.SkipWithError("a datagram was not delivered");
  state.SetItemsProcessed(int64_t(state.iterations() * kBatch));
}

void BM_ClientReceive(benchmark::State &state) {
  std::vector<std::vector<uint8_t>> batch;
  uint8_t out[kBuffer];
  const tesk_rv_endpoint from = g_client->host->endpoint();
  size_t ok = 0;
  for (auto _ : state) {
    state.PauseTiming();
    g_client->host->seal_batch(batch);
    state.ResumeTiming();
    for (const auto &d : batch) {
      size_t n = 0;
      tesk_recv_info info;
      ok += tesk_client_receive(g_client->client, d.data(), d.size(), &from, out, sizeof out, &n, &info) == 1 &&
            info.session_id == g_client->session;
    }
  }
  if (ok != size_t(state.iterations()) * kBatch) state.SkipWithError("a datagram was not delivered");
  state.SetItemsProcessed(int64_t(state.iterations() * kBatch));
}

BENCHMARK(BM_LinkReceive)->MinTime(1.0);
BENCHMARK(BM_ClientReceive)->MinTime(1.0);

class RateReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // A home of its own: the link reads the relay list from the key store.
  char home[] = "/tmp/zz-link-bench-XXXXXX";
  if (!mkdtemp(home)) return 1;
  setenv("HOME", home, 1);
  setenv("XDG_CONFIG_HOME", (std::string(home) + "/config").c_str(), 1);
  setenv("XDG_STATE_HOME", (std::string(home) + "/state").c_str(), 1);
  const tesk_name_resolver none{resolve_nothing, nullptr};
  tesk_set_name_resolver(&none);

  LinkSide link_side;
  ClientSide client_side;
  if (!link_side.up || !client_side.up) {
    fprintf(stderr, "no session came up\n");
    return 1;
  }
  g_link = &link_side;
  g_client = &client_side;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double link = reporter.rates["BM_LinkReceive/min_time:1.000"];
  const double client = reporter.rates["BM_ClientReceive/min_time:1.000"];
  printf("link receive datagrams/s: %.0f, client receive datagrams/s: %.0f\n", link, client);
  printf("link receive vs client receive: %.2f\n", client > 0 ? link / client : 0.0);
  std::string cleanup = std::string("rm -rf '") + home + "'";
  if (system(cleanup.c_str()) != 0) return 1;
  return 0;
}
