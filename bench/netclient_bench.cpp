// The network client's receive path beside the bare core path of the test
// viewer, on the same stream of sealed video shards over loopback, in one run:
// CPU per received datagram (null pipeline), and the time from a frame's last
// datagram to submit_frame on the client's own thread.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>
#include <tesk.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/link/conn_link.h"
#include "session/net/net_client.h"

namespace {

constexpr size_t kBuffer = 2048;
constexpr size_t kPayload = 1376;    // plain shard packets of a LAN path
constexpr int kFrameBytes = 9000;    // a small picture's frame: 7 data shards + repair
constexpr int kBatchFrames = 8;      // frames sent before the receiver drains (kernel buffers stay within bounds)
constexpr int kRounds = 400;

uint64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

int resolve_nothing(void *, const char *, tesk_rv_endpoint *) { return -1; }

std::vector<uint8_t> frame_bytes(uint32_t n) {
  std::vector<uint8_t> f(kFrameBytes, uint8_t(n * 13));
  memcpy(f.data(), &n, 4);
  return f;
}

// A host on a loopback socket, pumped by hand; it seals and sends the stream.
struct LoopbackHost {
  tesk_socket sock = TESK_INVALID_SOCKET;
  tesk_host *host = nullptr;
  tesk_packetizer *packetizer = nullptr;
  tesk_keypair key{};
  uint32_t session = 0;
  bool hello_seen = false;
  std::vector<uint64_t> last_sent;  // by frame number: when its last datagram left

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
    auto list = std::make_unique<tesk_client_list>();
    memset(list.get(), 0, sizeof *list);
    tesk_client_list_add(list.get(), viewer_key, "bench");
    host = tesk_host_create(&hc, list.get(), nullptr);
    packetizer = tesk_packetizer_create(kPayload, 20, 2);
  }
  ~LoopbackHost() {
    tesk_packetizer_destroy(packetizer);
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
      if (tesk_host_receive(host, buf, size_t(n), &from, out, sizeof out, &len, &info) != 1) continue;
      session = info.session_id;
      if (len > 2 && out[2] == TESK_PKT_HELLO) {
        hello_seen = true;
        tesk_hello_ack ack{TESK_HELLO_OK, TESK_CODEC_H264, 320, 192, 60, uint16_t(kPayload), 2000, 0};
        uint8_t a[TESK_HELLO_ACK_SIZE];
        tesk_header h{TESK_PKT_HELLO_ACK, 0, session};
        send_plain(a, tesk_encode_hello_ack(a, sizeof a, &h, &ack));
      }
    }
    tesk_host_tick(host);
  }
  void send_plain(const uint8_t *p, size_t n) {
    uint8_t sealed[kBuffer];
    tesk_rv_endpoint to{};
    const size_t len = tesk_host_seal(host, session, p, n, sealed, sizeof sealed, &to);
    if (len) tesk_udp_send(sock, &to, sealed, int(len));
  }
  // Sends frame n (a key frame) shard by shard; returns the datagrams sent.
  int send_frame(uint32_t n) {
    const std::vector<uint8_t> f = frame_bytes(n);
    tesk_frame_meta meta{n, 1, tesk_now_us(), 500};
    int sent = 0;
    struct Ctx {
      LoopbackHost *h;
      int *sent;
    } ctx{this, &sent};
    tesk_packetizer_send_frame(packetizer, session, &meta, f.data(), f.size(),
                               [](void *u, const uint8_t *p, size_t len) {
                                 auto *c = static_cast<Ctx *>(u);
                                 c->h->send_plain(p, len);
                                 ++*c->sent;
                               },
                               &ctx);
    if (last_sent.size() <= n) last_sent.resize(n + 1);
    last_sent[n] = tesk_now_us();
    return sent;
  }
  tesk_rv_endpoint endpoint() const {
    tesk_rv_endpoint ep{};
    if (tesk_addr_parse(&ep, "127.0.0.1", tesk_udp_local_port(sock)) != 0) std::abort();
    return ep;
  }
};

// A pipeline that decodes nothing; it notes when each frame was submitted.
class NullPipeline : public FrameSink {
 public:
  bool init(int) override { return true; }
  bool submit_frame(const uint8_t *data, size_t size, bool) override {
    if (size >= 4) {
      uint32_t n = 0;
      memcpy(&n, data, 4);
      std::lock_guard<std::mutex> lock(mutex);
      if (submitted.size() <= n) submitted.resize(n + 1, 0);
      submitted[n] = tesk_now_us();
    }
    frames.fetch_add(1);
    return true;
  }
  void redraw() override {}
  bool present_pending() const override { return false; }
  void present_deferred() override {}
  FrameTiming take_timing() override { return {}; }
  double decode_ms() const override { return 0; }
  int stream_width() const override { return 320; }
  int stream_height() const override { return 192; }
  void set_overlay_text(const std::u16string &) override {}

  std::atomic<uint64_t> frames{0};
  std::mutex mutex;
  std::vector<uint64_t> submitted;
};

// The viewer as a network client over a link, passes driven by hand (or its own thread).
struct ClientSide {
  tesk_keypair me{};
  std::unique_ptr<LoopbackHost> host;
  ConnLink link;
  NullPipeline video;
  NetClient client;
  bool up = false;

  explicit ClientSide(bool threaded) {
    tesk_keypair_generate(&me);
    host = std::make_unique<LoopbackHost>(me.public_key);
    LinkOptions o;
    o.identity = me;
    o.own_name = "bench";
    memcpy(o.host_key, host->key.public_key, 32);
    o.candidates.push_back(Candidate{host->endpoint(), 0});
    o.relay_allowed = false;
    if (!link.open(o, nullptr)) return;
    NetOptions no;
    no.link = &link;
    no.owns_socket = true;
    no.codec = TESK_CODEC_H264;
    no.audio = false;
    auto box = platform::Mailbox::to_function([](uint32_t, intptr_t, intptr_t) {});
    const bool started = threaded ? client.start(box, &video, nullptr, nullptr, no, nullptr)
                                  : client.start_unthreaded(box, &video, nullptr, nullptr, no, nullptr);
    if (!started) return;
    for (int round = 0; round < 4000 && client.stream_session() == 0; ++round) {
      if (!threaded) client.pass(tesk_now_us());
      host->pump();
      usleep(500);
    }
    up = client.stream_session() != 0;
  }
};

// The test viewer's bare path: a library client, the reassembler, nothing else.
struct BareSide {
  tesk_keypair me{};
  std::unique_ptr<LoopbackHost> host;
  tesk_socket sock = TESK_INVALID_SOCKET;
  tesk_client *client = nullptr;
  tesk_reassembler *reassembler = nullptr;
  uint32_t session = 0;
  uint64_t frames = 0;
  bool up = false;

  BareSide() {
    tesk_keypair_generate(&me);
    host = std::make_unique<LoopbackHost>(me.public_key);
    sock = tesk_udp_open(4, nullptr, 0);
    tesk_client_config cc{};
    cc.identity = me;
    cc.user = &sock;
    cc.has_host_key = 1;
    memcpy(cc.host_key, host->key.public_key, 32);
    cc.relay_mode = TESK_RELAY_NO_SERVERS;
    cc.name = "bench";
    cc.send = [](void *u, const tesk_rv_endpoint *to, const uint8_t *d, size_t n) {
      tesk_udp_send(*static_cast<tesk_socket *>(u), to, d, int(n));
    };
    client = tesk_client_create(&cc);
    reassembler = tesk_reassembler_create(kReassemblerBytes);
    const tesk_rv_endpoint ep = host->endpoint();
    tesk_client_add_candidate(client, &ep, 0);
    tesk_client_connect(client);
    for (int round = 0; round < 4000 && !(session && host->session); ++round) {
      receive();
      tesk_client_tick(client);
      tesk_event ev;
      while (tesk_client_poll_event(client, &ev))
        if (ev.type == TESK_EV_SESSION_UP) session = ev.session_id;
      host->pump();
      if (session && !host->session) {
        const uint8_t ping[TESK_PING_SIZE] = {TESK_MAGIC, TESK_VERSION_PLAIN, TESK_PKT_PING};
        uint8_t sealed[kBuffer];
        tesk_rv_endpoint to{};
        const size_t n = tesk_client_seal(client, session, ping, sizeof ping, sealed, sizeof sealed, &to);
        if (n) tesk_udp_send(sock, &to, sealed, int(n));
      }
      usleep(500);
    }
    up = session && host->session;
  }
  ~BareSide() {
    tesk_reassembler_destroy(reassembler);
    tesk_client_destroy(client);
    tesk_udp_close(sock);
  }
  int receive() {
    uint8_t buf[kBuffer], out[kBuffer];
    int n_read = 0;
    for (;;) {
      tesk_rv_endpoint from{};
      const int n = tesk_udp_recv(sock, buf, sizeof buf, &from);
      if (n < 0) break;
      ++n_read;
      size_t len = 0;
      tesk_recv_info info{};
      if (tesk_client_receive(client, buf, size_t(n), &from, out, sizeof out, &len, &info) != 1) continue;
      if (len > 2 && out[2] == TESK_PKT_VIDEO_SHARD && tesk_reassembler_push(reassembler, out, len) == 1) {
        tesk_frame f;
        while (tesk_reassembler_pop(reassembler, &f, nullptr) == 1) ++frames;
      }
    }
    return n_read;
  }
};

// CPU per datagram on the receiving thread, each side fed the same frames.
struct CpuResult {
  double client_ns = 0, bare_ns = 0;
};

CpuResult measure_cpu() {
  CpuResult r;
  ClientSide cs(false);
  BareSide bs;
  if (!cs.up || !bs.up) {
    fprintf(stderr, "netclient_bench: sessions did not come up (client %d, bare %d)\n", cs.up, bs.up);
    return r;
  }
  uint64_t client_cpu = 0, bare_cpu = 0, client_dgrams = 0, bare_dgrams = 0;
  uint32_t frame = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Interleaved, so both see the same machine.
    int sent = 0;
    for (int i = 0; i < kBatchFrames; ++i) sent += cs.host->send_frame(frame + uint32_t(i));
    const uint64_t want = cs.video.frames.load() + kBatchFrames;
    uint64_t t0 = thread_cpu_ns();
    for (int spins = 0; cs.video.frames.load() < want && spins < 100000; ++spins) cs.client.pass(tesk_now_us());
    client_cpu += thread_cpu_ns() - t0;
    client_dgrams += uint64_t(sent);

    sent = 0;
    for (int i = 0; i < kBatchFrames; ++i) sent += bs.host->send_frame(frame + uint32_t(i));
    const uint64_t bare_want = bs.frames + kBatchFrames;
    t0 = thread_cpu_ns();
    for (int spins = 0; bs.frames < bare_want && spins < 100000; ++spins) bs.receive();
    bare_cpu += thread_cpu_ns() - t0;
    bare_dgrams += uint64_t(sent);
    frame += kBatchFrames;
    cs.host->pump();
    bs.host->pump();
  }
  cs.client.stop();
  r.client_ns = double(client_cpu) / double(client_dgrams);
  r.bare_ns = double(bare_cpu) / double(bare_dgrams);
  return r;
}

// Last datagram sent to submit_frame on the client's own thread, per frame.
std::vector<uint64_t> measure_frame_to_submit() {
  ClientSide cs(true);
  std::vector<uint64_t> out;
  if (!cs.up) return out;
  const uint32_t frames = 2000;
  for (uint32_t n = 0; n < frames; ++n) {
    cs.host->send_frame(n);
    cs.host->pump();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cs.client.stop();
  std::lock_guard<std::mutex> lock(cs.video.mutex);
  for (uint32_t n = 0; n < frames && n < cs.video.submitted.size(); ++n)
    if (cs.video.submitted[n] && n < cs.host->last_sent.size() && cs.video.submitted[n] >= cs.host->last_sent[n])
      out.push_back(cs.video.submitted[n] - cs.host->last_sent[n]);
  std::sort(out.begin(), out.end());
  return out;
}

void BM_NetClientReceive(benchmark::State &state) {
  for (auto _ : state) {
    const CpuResult r = measure_cpu();
    state.counters["client_ns_per_datagram"] = r.client_ns;
    state.counters["bare_ns_per_datagram"] = r.bare_ns;
  }
}
BENCHMARK(BM_NetClientReceive)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // A home of its own: the link reads the relay list from the key store, and
  // the relay names of a fresh home are never looked up.
  char home[] = "/tmp/zz-netclient-bench-XXXXXX";
  if (!mkdtemp(home)) return 1;
  setenv("HOME", home, 1);
  setenv("XDG_CONFIG_HOME", (std::string(home) + "/config").c_str(), 1);
  setenv("XDG_STATE_HOME", (std::string(home) + "/state").c_str(), 1);
  const tesk_name_resolver none{resolve_nothing, nullptr};
  tesk_set_name_resolver(&none);

  benchmark::RunSpecifiedBenchmarks();
  // The figures: medians of five interleaved runs.
  std::vector<double> ratios;
  for (int i = 0; i < 5; ++i) {
    const CpuResult r = measure_cpu();
    if (r.bare_ns > 0) ratios.push_back(r.client_ns / r.bare_ns);
  }
  std::sort(ratios.begin(), ratios.end());
  const std::vector<uint64_t> lat = measure_frame_to_submit();
  if (ratios.empty() || lat.empty()) {
    fprintf(stderr, "netclient_bench: no figures\n");
    return 1;
  }
  printf("netclient vs bare core cpu per datagram: %.2f\n", ratios[ratios.size() / 2]);
  printf("frame to submit us: median %llu p99 %llu\n", (unsigned long long)lat[lat.size() / 2],
         (unsigned long long)lat[std::min(lat.size() - 1, lat.size() * 99 / 100)]);
  benchmark::Shutdown();
  return 0;
}
