// ConnLink::receive beside a bare tesk_client_receive: sealed 1400-byte video
// datagrams of one up session, each side fed by a host of its own, in one run.
#include <benchmark/benchmark.h>
#include <tesk.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/support/batches.h"
#include "bench/support/loopback.h"
#include "bench/support/private_home.h"
#include "bench/support/run_recorder.h"
#include "session/link/conn_link.h"
#include "system/keystore.h"

namespace {

// Each sealed video datagram is kDatagram bytes and each batch holds kBatch of them. kBuffer
// leaves room above kDatagram for the receive and output buffers.
constexpr size_t kDatagram = 1400;
constexpr size_t kBatch = 1024;
constexpr size_t kBuffer = 2048;

using zz_bench::LoopbackHost;

// Keeps only the session id the link reports and ignores paths, packets and notes, so the timed
// receive does no work beyond the link.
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
    if (!link.open(zz_bench::loopback_link_options(me, *host), nullptr)) return;
    link.want_session(&screen, true);
    uint8_t buf[kBuffer], out[kBuffer];
    // Runs up to 2000 rounds until both ends know the session. Each round waits on both sockets,
    // drains the link's socket into receive, services the link and pumps the host. up stays false
    // if the session never comes up or if open fails.
    for (int round = 0; round < 2000 && !(screen.session && host->session); ++round) {
      const tesk_socket s[2] = {link.socket(), host->sock};
      tesk_udp_wait(s, 2, 2);
      // Drains every waiting datagram, stopping when tesk_udp_recv returns a negative value.
      for (;;) {
        tesk_rv_endpoint from{};
        const int n = tesk_udp_recv(link.socket(), buf, sizeof buf, &from);
        if (n < 0) break;
        size_t len = 0;
        // screen.session is 0 until link_session sets it during the handshake.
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
  std::unique_ptr<zz_bench::UdpClient> viewer;
  bool up = false;

  ClientSide() {
    tesk_keypair_generate(&me);
    host = std::make_unique<LoopbackHost>(me.public_key);
    // Configured as the link configures its client, so both do the same work.
    viewer = std::make_unique<zz_bench::UdpClient>(me, host->key.public_key, [](tesk_client_config &cc, uint16_t port) {
      cc.relay_mode = TESK_RELAY_NEVER;
      cc.relays = keystore::load_relays();
      cc.lan_count = tesk_net_local_endpoints(cc.lan, 4, port);
    });
    // The lambda waits on both sockets, as the link side's loop does.
    up = viewer->connect(*host, 2000, [this] {
      const tesk_socket s[2] = {viewer->sock, host->sock};
      tesk_udp_wait(s, 2, 2);
    });
  }
};

// main sets these only after both sides are up, and the benchmarks dereference them without
// checks.
LinkSide *g_link = nullptr;
ClientSide *g_client = nullptr;

void BM_LinkReceive(benchmark::State &state) {
  uint8_t out[kBuffer];
  // Datagrams are presented as coming from the host's endpoint, the other end of the session.
  const tesk_rv_endpoint from = g_link->host->endpoint();
  // The first lambda refills a batch with kBatch freshly sealed video datagrams of kDatagram
  // bytes. The second feeds one datagram and returns whether it was delivered; the message names
  // the failure.
  zz_bench::feed_batches(
      state, kBatch,
      [](auto &batch) {
        zz_bench::seal_video_batch(g_link->host->host, g_link->host->session, kBatch, kDatagram, batch);
      },
      [&](const std::vector<uint8_t> &d) {
        size_t n = 0;
        return g_link->link.receive(&g_link->screen, g_link->screen.session, d.data(), d.size(), from, out,
                                    sizeof out, &n);
      },
      "a datagram was not delivered");
}

void BM_ClientReceive(benchmark::State &state) {
  uint8_t out[kBuffer];
  const tesk_rv_endpoint from = g_client->host->endpoint();
  tesk_client *client = g_client->viewer->client;
  const uint32_t session = g_client->viewer->session;
  zz_bench::feed_batches(
      state, kBatch,
      [](auto &batch) {
        zz_bench::seal_video_batch(g_client->host->host, g_client->host->session, kBatch, kDatagram, batch);
      },
      [&](const std::vector<uint8_t> &d) {
        size_t n = 0;
        tesk_recv_info info;
        // A datagram counts as delivered only when the client returns 1 and it belongs to the
        // established session.
        return tesk_client_receive(client, d.data(), d.size(), &from, out, sizeof out, &n, &info) == 1 &&
               info.session_id == session;
      },
      "a datagram was not delivered");
}

// MinTime adds the "/min_time:1.000" suffix that main uses to look up the rates.
BENCHMARK(BM_LinkReceive)->MinTime(1.0);
BENCHMARK(BM_ClientReceive)->MinTime(1.0);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // A home of its own: the link reads the relay list from the key store.
  zz_bench::PrivateHome home("link-bench");
  // Both sides are built after the home exists, because ClientSide's constructor loads the relay
  // list from the key store.
  if (!home.ok()) return 1;

  LinkSide link_side;
  ClientSide client_side;
  if (!link_side.up || !client_side.up) {
    fprintf(stderr, "no session came up\n");
    return 1;
  }
  g_link = &link_side;
  g_client = &client_side;
  zz_bench::RunRecorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double link = reporter.rates["BM_LinkReceive/min_time:1.000"];
  const double client = reporter.rates["BM_ClientReceive/min_time:1.000"];
  printf("link receive datagrams/s: %.0f, client receive datagrams/s: %.0f\n", link, client);
  // A value above 1 means the link delivers more datagrams per second than the bare client; for
  // example, 900000 against 1000000 prints 0.90. A zero client rate prints 0.00 instead of
  // dividing by zero.
  printf("link receive vs client receive: %.2f\n", client > 0 ? link / client : 0.0);
  return 0;
}
