// Datagrams per second through the reassembler: a 1080p-like stream (a 400 KB
// key frame every 120 frames, 60-100 KB frames between), 20% repair, 5% of the
// datagrams lost at random. The packets are made once and replayed, each replay
// with its frame numbers moved on so that the reassembler sees a running stream.
#include <benchmark/benchmark.h>
#include <tesk.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

namespace {

// The number of frames per generated stream, and also the step by which each replay moves the
// frame numbers.
constexpr uint32_t kFrames = 120;

std::vector<std::vector<uint8_t>> make_stream() {
  std::vector<std::vector<uint8_t>> packets;
  // The seed is fixed, so frame sizes, contents and the dropped datagrams are the same on every
  // run.
  std::mt19937 rng(1);
  tesk_packetizer *p = tesk_packetizer_create(1376, 20, 1);
  for (uint32_t n = 0; n < kFrames; ++n) {
    // Frame 0 is the 400000-byte key frame; the others are 60000 to 99999 bytes.
    std::vector<uint8_t> frame(n == 0 ? 400000 : 60000 + rng() % 40000);
    for (auto &b : frame) b = uint8_t(rng());
    tesk_frame_meta meta{n, uint8_t(n == 0), n * 16667ull, 3000};
    std::vector<std::vector<uint8_t>> out;
    tesk_packetizer_send_frame(
        p, 1, &meta, frame.data(), frame.size(),
        [](void *u, const uint8_t *pkt, size_t len) {
          static_cast<std::vector<std::vector<uint8_t>> *>(u)->emplace_back(pkt, pkt + len);
        },
        &out);
    for (auto &pkt : out)
      if (rng() % 100 >= 5) packets.push_back(std::move(pkt));
  }
  tesk_packetizer_destroy(p);
  return packets;
}

void put_u32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
// Little-endian, matching put_u32.
uint32_t get_u32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

double g_datagrams_per_second = 0;

void reassembly(benchmark::State &state) {
  auto packets = make_stream();
  std::vector<uint32_t> frame_of(packets.size());
  // The frame number sits little-endian at byte 8. The original numbers are kept so that each
  // replay can add its base to them.
  for (size_t i = 0; i < packets.size(); ++i) frame_of[i] = get_u32(packets[i].data() + 8);
  tesk_reassembler *r = tesk_reassembler_create(32u << 20);
  uint64_t datagrams = 0, frames = 0, lost_total = 0;
  uint32_t base = 0;
  tesk_frame f;
  uint32_t lost;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (size_t i = 0; i < packets.size(); ++i) {
      // Rewritten in place: for example, frame 5 is sent as 125 on the second replay and as 245 on
      // the third.
      put_u32(packets[i].data() + 8, base + frame_of[i]);
      // Frames are popped only when a push returns 1, and then drained until pop stops returning
      // 1.
      if (tesk_reassembler_push(r, packets[i].data(), packets[i].size()) == 1)
        while (tesk_reassembler_pop(r, &f, &lost) == 1) ++frames, lost_total += lost;
    }
    datagrams += packets.size();
    base += kFrames;
  }
  // Measured across every iteration of the loop, so the rate that main prints covers all the
  // replays.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  tesk_reassembler_destroy(r);
  state.SetItemsProcessed(int64_t(datagrams));
  state.counters["frames"] = double(frames);
  state.counters["frames_lost"] = double(lost_total);
  if (seconds > 0) g_datagrams_per_second = double(datagrams) / seconds;
}

}  // namespace

BENCHMARK(reassembly)->Unit(benchmark::kMillisecond)->MinTime(1.0);

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("reassembly datagrams/s: %.0f\n", g_datagrams_per_second);
  return 0;
}
