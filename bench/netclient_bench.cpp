// The network client's receive path beside the bare core path of the test
// viewer, on the same stream of sealed video shards over loopback, in one run:
// CPU per received datagram (null pipeline), and the time from a frame's last
// datagram to submit_frame on the client's own thread.
#include <benchmark/benchmark.h>
#include <tesk.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/loopback.h"
#include "bench/support/private_home.h"
#include "session/link/conn_link.h"
#include "session/net/net_client.h"

namespace {

constexpr size_t kPayload = 1376;    // plain shard packets of a LAN path
constexpr int kFrameBytes = 9000;    // a small picture's frame: 7 data shards + repair
constexpr int kBatchFrames = 8;      // frames sent before the receiver drains (kernel buffers stay within bounds)
constexpr int kRounds = 400;

uint64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

std::vector<uint8_t> frame_bytes(uint32_t n) {
  std::vector<uint8_t> f(kFrameBytes, uint8_t(n * 13));
  memcpy(f.data(), &n, 4);
  return f;
}

// A host on a loopback socket, pumped by hand; it seals and sends the stream.
struct StreamHost : zz_bench::LoopbackHost {
  tesk_packetizer *packetizer = nullptr;
  bool hello_seen = false;
  std::vector<uint64_t> last_sent;  // by frame number: when its last datagram left

  explicit StreamHost(const uint8_t viewer_key[32]) : LoopbackHost(viewer_key) {
    packetizer = tesk_packetizer_create(kPayload, 20, 2);
    on_packet = [this](const uint8_t *p, size_t len) {
      if (len > 2 && p[2] == TESK_PKT_HELLO) {
        hello_seen = true;
        tesk_hello_ack ack{TESK_HELLO_OK, TESK_CODEC_H264, 320, 192, 60, uint16_t(kPayload), 2000, 0};
        uint8_t a[TESK_HELLO_ACK_SIZE];
        tesk_header h{TESK_PKT_HELLO_ACK, 0, session};
        send_plain(a, tesk_encode_hello_ack(a, sizeof a, &h, &ack));
      }
    };
  }
  ~StreamHost() override { tesk_packetizer_destroy(packetizer); }
  // Sends frame n (a key frame) shard by shard; returns the datagrams sent.
  int send_frame(uint32_t n) {
    const std::vector<uint8_t> f = frame_bytes(n);
    tesk_frame_meta meta{n, 1, tesk_now_us(), 500};
    int sent = 0;
    struct Ctx {
      StreamHost *h;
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
};

// A pipeline that decodes nothing; it notes when each frame was submitted.
class NullPipeline : public FrameSink {
 public:
  bool init(int) override { return true; }
  bool submit_frame(const uint8_t *data, size_t size, bool, bool) override {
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
  VideoTiming take_timing() override { return {}; }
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
  std::unique_ptr<StreamHost> host;
  ConnLink link;
  NullPipeline video;
  NetClient client;
  bool up = false;

  explicit ClientSide(bool threaded) {
    tesk_keypair_generate(&me);
    host = std::make_unique<StreamHost>(me.public_key);
    if (!link.open(zz_bench::loopback_link_options(me, *host), nullptr)) return;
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
  std::unique_ptr<StreamHost> host;
  std::unique_ptr<zz_bench::UdpClient> viewer;
  tesk_reassembler *reassembler = nullptr;
  uint64_t frames = 0;
  bool up = false;

  BareSide() {
    tesk_keypair_generate(&me);
    host = std::make_unique<StreamHost>(me.public_key);
    viewer = std::make_unique<zz_bench::UdpClient>(
        me, host->key.public_key, [](tesk_client_config &cc, uint16_t) { cc.relay_mode = TESK_RELAY_NO_SERVERS; });
    reassembler = tesk_reassembler_create(kReassemblerBytes);
    up = viewer->connect(*host, 4000, [] { usleep(500); });
  }
  ~BareSide() { tesk_reassembler_destroy(reassembler); }
  int receive() {
    return viewer->receive([this](const uint8_t *out, size_t len) {
      if (len > 2 && out[2] == TESK_PKT_VIDEO_SHARD && tesk_reassembler_push(reassembler, out, len) == 1) {
        tesk_frame f;
        while (tesk_reassembler_pop(reassembler, &f, nullptr) == 1) ++frames;
      }
    });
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
  zz_bench::PrivateHome home("netclient-bench");
  if (!home.ok()) return 1;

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
