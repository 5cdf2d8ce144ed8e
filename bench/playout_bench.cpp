// Playout::render with the libopus decoder, one 10 ms packet at a time, beside the ffmpeg tool
// decoding the same packets with libopus (-benchmark user time); the last line compares them.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/audio/opus_decoder.h"
#include "media/audio/playout.h"

namespace {

// 120 seconds of 10 ms packets, so the test file holds about 12000 packets.
constexpr int kSeconds = 120;

std::string g_file;
// Filled once in main before any benchmark runs; both benchmarks and the final line divide by its
// size.
std::vector<std::vector<uint8_t>> g_packets;

// The audio packets of an Ogg Opus file (the two header packets skipped).
std::vector<std::vector<uint8_t>> ogg_packets(const std::string &data) {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> cur;
  size_t pos = 0;
  int seen = 0;
  // Walks the file page by page: each Ogg page has a 27-byte header whose byte 26 is the segment
  // count, then that many lacing bytes, then the body. A truncated page ends the scan.
  while (pos + 27 <= data.size() && data.compare(pos, 4, "OggS") == 0) {
    const int segments = uint8_t(data[pos + 26]);
    size_t body = pos + 27 + size_t(segments);
    if (body > data.size()) break;
    for (int s = 0; s < segments; ++s) {
      const size_t lace = uint8_t(data[pos + 27 + size_t(s)]);
      if (body + lace > data.size()) return packets;
      cur.insert(cur.end(), data.begin() + long(body), data.begin() + long(body + lace));
      body += lace;
      // A lacing value of 255 means the packet goes on in the next segment, possibly on the next
      // page, which is why cur survives across pages; lacing 255, 255, 10 gives one packet of 520
      // bytes.
      if (lace < 255) {
        // The first two completed packets are the Opus headers, so only the third and later ones
        // are kept.
        if (seen++ >= 2) packets.push_back(cur);
        cur.clear();
      }
    }
    pos = body;
  }
  return packets;
}

// Process CPU time rather than wall time, so it compares with the user time that ffmpeg reports.
double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Decodes and renders every packet at 48 kHz, one packet in and 480 frames out per step.
double playout_seconds() {
  audio_playout::OpusDecoder decoder;
  // -1 tells the caller that the decoder could not be opened.
  if (!decoder.open(nullptr, nullptr)) return -1;
  audio_playout::Playout playout(&decoder);
  // Room for kPacketFrames frames of two channels, matching the stereo test file.
  std::vector<float> out(audio_playout::kPacketFrames * 2);
  uint64_t now = 1000000;
  const double t0 = cpu_seconds();
  // Two packets go in before the first render, so each render has a packet queued ahead of the one
  // it plays.
  for (uint32_t i = 0; i < 2; ++i) playout.submit(g_packets[i].data(), g_packets[i].size(), i, now, 0);
  for (uint32_t i = 2; i < g_packets.size(); ++i) {
    playout.submit(g_packets[i].data(), g_packets[i].size(), i, now, 0);
    playout.render(out.data(), audio_playout::kPacketFrames, 48000, now, 0);
    benchmark::DoNotOptimize(out.data());
    // The clock moves on by one 10 ms packet per step, in units where 10000 is 10 ms.
    now += 10000;
  }
  return cpu_seconds() - t0;
}

// User time ffmpeg reports for decoding the file with libopus to float.
double ffmpeg_seconds() {
  // Stderr is folded into the pipe because ffmpeg prints its -benchmark line there; the decoded
  // audio goes to the null muxer.
  std::string cmd = "ffmpeg -hide_banner -nostdin -benchmark -c:a libopus -request_sample_fmt flt -i '" + g_file +
                    "' -c:a pcm_f32le -f null - 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[512];
  double utime = -1;
  while (fgets(line, sizeof line, p))
    if (const char *u = strstr(line, "bench: utime=")) utime = atof(u + 13);
  pclose(p);
  return utime;
}

// Both start high so the first run always becomes the best.
double g_playout_best = 1e9, g_ffmpeg_best = 1e9;

void BM_PlayoutRenderOpus(benchmark::State &state) {
  for (auto _ : state) {
    double s = playout_seconds();
    // The benchmarks are registered with UseManualTime, so this CPU time is what gets reported
    // instead of wall time.
    state.SetIterationTime(s);
    g_playout_best = std::min(g_playout_best, s);
  }
  // For example, a best of 0.6 s over 12000 packets gives 50 us per packet.
  state.counters["us_per_packet"] = g_playout_best * 1e6 / double(g_packets.size());
}

void BM_FfmpegLibopus(benchmark::State &state) {
  for (auto _ : state) {
    double s = ffmpeg_seconds();
    if (s < 0) {
      state.SkipWithError("ffmpeg -benchmark gave no time");
      return;
    }
    state.SetIterationTime(s);
    g_ffmpeg_best = std::min(g_ffmpeg_best, s);
  }
  state.counters["us_per_packet"] = g_ffmpeg_best * 1e6 / double(g_packets.size());
}

}  // namespace

int main(int argc, char **argv) {
  char tmpl[] = "/tmp/zz-playout-bench-XXXXXX";
  // mkstemp only reserves a unique stem: the encoder writes the stem plus ".opus", and the empty
  // stem file is removed.
  int fd = mkstemp(tmpl);
  if (fd < 0) return 1;
  close(fd);
  g_file = std::string(tmpl) + ".opus";
  unlink(tmpl);
  const std::string make = "ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=" +
                           std::to_string(kSeconds) + "' -ac 2 -c:a libopus -frame_duration 10 -b:a 128k -y '" +
                           g_file + "'";
  if (system(make.c_str()) != 0) {
    fprintf(stderr, "could not encode the test file with ffmpeg\n");
    return 1;
  }
  std::ifstream in(g_file, std::ios::binary);
  g_packets = ogg_packets(std::string(std::istreambuf_iterator<char>(in), {}));
  // Fewer than 100 packets means the encode or the parse went wrong, so the run stops and removes
  // the file.
  if (g_packets.size() < 100) {
    fprintf(stderr, "no packets in %s\n", g_file.c_str());
    unlink(g_file.c_str());
    return 1;
  }

  benchmark::RegisterBenchmark("playout_render_libopus", BM_PlayoutRenderOpus)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("ffmpeg_libopus_decode", BM_FfmpegLibopus)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink(g_file.c_str());
  printf("%zu packets of 10 ms: playout %.2f us per packet, ffmpeg %.2f us per packet\n", g_packets.size(),
         g_playout_best * 1e6 / double(g_packets.size()), g_ffmpeg_best * 1e6 / double(g_packets.size()));
  // A value below 1 means playout used less CPU than ffmpeg for the same packets.
  printf("playout vs ffmpeg opus: %.2f\n", g_playout_best / g_ffmpeg_best);
  return 0;
}
