// Sealed 1400-byte datagrams through tesk_client_receive on one session in
// steady state, beside the bare open of the same packets.
#include <benchmark/benchmark.h>
#include <tesk.h>

#include <cstdio>
#include <vector>

#include "bench/support/batches.h"
#include "bench/support/run_recorder.h"
#include "bench/support/wire_pair.h"
#include "core/conn/client/internal.h"

namespace {

constexpr size_t kDatagram = 1400;
constexpr size_t kBatch = 1024;

zz_bench::WirePair *g_pair = nullptr;
tesk_session g_bare;  // a copy of the viewer's receive side, for the bare open

void seal_batch(std::vector<std::vector<uint8_t>> &batch) {
  zz_bench::seal_video_batch(g_pair->host, g_pair->session, kBatch, kDatagram, batch);
}

void BM_ClientReceive(benchmark::State &state) {
  uint8_t out[2048];
  zz_bench::feed_batches(
      state, kBatch, seal_batch,
      [&](const std::vector<uint8_t> &d) {
        size_t n = 0;
        tesk_recv_info info;
        return tesk_client_receive(g_pair->client, d.data(), d.size(), &g_pair->host_ep, out, sizeof out, &n,
                                   &info) == 1;
      },
      "a datagram was not delivered");
}

void BM_BareOpen(benchmark::State &state) {
  uint8_t out[2048];
  zz_bench::feed_batches(
      state, kBatch, seal_batch,
      [&](const std::vector<uint8_t> &d) {
        size_t n = 0;
        return tesk_open(&g_bare, d.data(), d.size(), out, sizeof out, &n) == 0;
      },
      "a datagram did not open");
}

BENCHMARK(BM_ClientReceive)->MinTime(1.0);
BENCHMARK(BM_BareOpen)->MinTime(1.0);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  zz_bench::WirePair pair;
  if (!pair.session) {
    fprintf(stderr, "no session came up\n");
    return 1;
  }
  g_pair = &pair;
  // The first packet from the viewer opens the host's link.
  uint8_t hello[43] = {TESK_MAGIC, TESK_VERSION_PLAIN, TESK_PKT_HELLO};
  uint8_t out[2048];
  size_t n = tesk_client_seal(pair.client, pair.session, hello, sizeof hello, out, sizeof out, nullptr);
  size_t m = 0;
  tesk_host_receive(pair.host, out, n, &pair.viewer_ep, out, sizeof out, &m, nullptr);
  pair.clear();
  // The viewer's session as it stands: nothing received yet on the new keys
  // except the host's control packets, so the same packets open on both sides.
  const client_session *s = nullptr;
  for (const auto &x : pair.client->sessions)
    if (x.state == SESSION_UP) s = &x;
  g_bare = s->cur;
  zz_bench::RunRecorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double receive = reporter.rates["BM_ClientReceive/min_time:1.000"];
  double bare = reporter.rates["BM_BareOpen/min_time:1.000"];
  printf("client receive datagrams/s: %.0f\n", receive);
  printf("receive vs bare open: %.2f\n", bare > 0 ? receive / bare : 0.0);
  tesk_session_wipe(&g_bare);
  return 0;
}
