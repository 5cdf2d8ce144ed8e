// Sealed 1400-byte datagrams through tesk_client_receive on one session in
// steady state, beside the bare open of the same packets.
#include <benchmark/benchmark.h>
#include <tesk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/conn/client/internal.h"

namespace {

constexpr size_t kDatagram = 1400;
constexpr size_t kBatch = 1024;

struct Wire {
  struct Item {
    bool to_host;
    tesk_rv_endpoint from;
    std::vector<uint8_t> data;
  };
  std::deque<Item> queue;
};

const tesk_rv_endpoint &host_ep() {
  static tesk_rv_endpoint ep = [] {
    tesk_rv_endpoint e{};
    if (tesk_addr_parse(&e, "192.168.1.10:9876", 0) != 0) std::abort();
    return e;
  }();
  return ep;
}
const tesk_rv_endpoint &viewer_ep() {
  static tesk_rv_endpoint ep = [] {
    tesk_rv_endpoint e{};
    if (tesk_addr_parse(&e, "192.168.1.20:50000", 0) != 0) std::abort();
    return e;
  }();
  return ep;
}

// A viewer and a host with one session up, pumped by hand.
struct Pair {
  Wire wire;
  tesk_client *client = nullptr;
  tesk_host *host = nullptr;
  uint32_t session = 0;

  Pair() {
    tesk_keypair hk, vk;
    tesk_keypair_generate(&hk);
    tesk_keypair_generate(&vk);
    tesk_host_config hc{};
    hc.identity = hk;
    hc.user = &wire;
    hc.send = [](void *u, const tesk_rv_endpoint *, const uint8_t *d, size_t n) {
      static_cast<Wire *>(u)->queue.push_back({false, host_ep(), std::vector<uint8_t>(d, d + n)});
    };
    tesk_client_list list{};
    list.count = 1;
    memcpy(list.entries[0].key, vk.public_key, 32);
    host = tesk_host_create(&hc, &list, nullptr);
    tesk_client_config cc{};
    cc.identity = vk;
    cc.user = &wire;
    cc.has_host_key = 1;
    memcpy(cc.host_key, hk.public_key, 32);
    cc.relay_mode = TESK_RELAY_NO_SERVERS;
    cc.send = [](void *u, const tesk_rv_endpoint *, const uint8_t *d, size_t n) {
      static_cast<Wire *>(u)->queue.push_back({true, viewer_ep(), std::vector<uint8_t>(d, d + n)});
    };
    client = tesk_client_create(&cc);
    tesk_client_add_candidate(client, &host_ep(), 0);
    tesk_client_connect(client);
    uint8_t out[2048];
    for (int round = 0; round < 100 && !session; ++round) {
      tesk_client_tick(client);
      tesk_host_tick(host);
      while (!wire.queue.empty()) {
        Wire::Item it = std::move(wire.queue.front());
        wire.queue.pop_front();
        size_t n = 0;
        if (it.to_host) tesk_host_receive(host, it.data.data(), it.data.size(), &it.from, out, sizeof out, &n, nullptr);
        else tesk_client_receive(client, it.data.data(), it.data.size(), &it.from, out, sizeof out, &n, nullptr);
      }
      tesk_event ev;
      while (tesk_client_poll_event(client, &ev))
        if (ev.type == TESK_EV_SESSION_UP) session = ev.session_id;
    }
    // The first packet from the viewer opens the host's link.
    uint8_t hello[43] = {TESK_MAGIC, TESK_VERSION_PLAIN, TESK_PKT_HELLO};
    size_t n = tesk_client_seal(client, session, hello, sizeof hello, out, sizeof out, nullptr);
    size_t m = 0;
    tesk_host_receive(host, out, n, &viewer_ep(), out, sizeof out, &m, nullptr);
    wire.queue.clear();
  }
  ~Pair() {
    tesk_client_destroy(client);
    tesk_host_destroy(host);
  }

  void seal_batch(std::vector<std::vector<uint8_t>> &batch) {
    std::vector<uint8_t> plain(kDatagram - TESK_SEAL_OVERHEAD, 0x5A);
    plain[0] = TESK_MAGIC;
    plain[1] = TESK_VERSION_PLAIN;
    plain[2] = TESK_PKT_VIDEO_SHARD;
    batch.resize(kBatch);
    for (auto &d : batch) {
      d.resize(kDatagram);
      if (tesk_host_seal(host, session, plain.data(), plain.size(), d.data(), d.size(), nullptr) == 0) std::abort();
    }
  }
};

Pair *g_pair = nullptr;
tesk_session g_bare;  // a copy of the viewer's receive side, for the bare open

void BM_ClientReceive(benchmark::State &state) {
  std::vector<std::vector<uint8_t>> batch;
  uint8_t out[2048];
  size_t ok = 0;
  for (auto _ : state) {
    state.PauseTiming();
    g_pair->seal_batch(batch);
    state.ResumeTiming();
    for (const auto &d : batch) {
      size_t n = 0;
      tesk_recv_info info;
      ok += tesk_client_receive(g_pair->client, d.data(), d.size(), &host_ep(), out, sizeof out, &n, &info) == 1;
    }
  }
  if (ok != size_t(state.iterations()) * kBatch) state.SkipWithError("a datagram was not delivered");
  state.SetItemsProcessed(int64_t(state.iterations() * kBatch));
}

void BM_BareOpen(benchmark::State &state) {
  std::vector<std::vector<uint8_t>> batch;
  uint8_t out[2048];
  size_t ok = 0;
  for (auto _ : state) {
    state.PauseTiming();
    g_pair->seal_batch(batch);
    state.ResumeTiming();
    for (const auto &d : batch) {
      size_t n = 0;
      ok += tesk_open(&g_bare, d.data(), d.size(), out, sizeof out, &n) == 0;
    }
  }
  if (ok != size_t(state.iterations()) * kBatch) state.SkipWithError("a datagram did not open");
  state.SetItemsProcessed(int64_t(state.iterations() * kBatch));
}

BENCHMARK(BM_ClientReceive)->MinTime(1.0);
BENCHMARK(BM_BareOpen)->MinTime(1.0);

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
  Pair pair;
  if (!pair.session) {
    fprintf(stderr, "no session came up\n");
    return 1;
  }
  g_pair = &pair;
  // The viewer's session as it stands: nothing received yet on the new keys
  // except the host's control packets, so the same packets open on both sides.
  const client_session *s = nullptr;
  for (const auto &x : pair.client->sessions)
    if (x.state == SESSION_UP) s = &x;
  g_bare = s->cur;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double receive = reporter.rates["BM_ClientReceive/min_time:1.000"];
  double bare = reporter.rates["BM_BareOpen/min_time:1.000"];
  printf("client receive datagrams/s: %.0f\n", receive);
  printf("receive vs bare open: %.2f\n", bare > 0 ? receive / bare : 0.0);
  tesk_session_wipe(&g_bare);
  return 0;
}
