// In-process decoding of 1080p H.264 and HEVC through the pipeline's decoder,
// beside the ffmpeg tool decoding the same files single-threaded to a null
// sink, interleaved run by run; prints the ratio of the medians.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/spawn.h"
#include "media/playback/playback_plan.h"
#include "media/video/decoder.h"

namespace {

constexpr int kRuns = 7;       // median of these
constexpr int kFrames = 120;   // pictures per file

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds the ffmpeg tool reports for decoding the file single-threaded.
double ffmpeg_seconds(const std::string &path) {
  std::string out;
  zz_bench::run_program(
      {"ffmpeg", "-nostdin", "-hide_banner", "-threads", "1", "-benchmark", "-i", path, "-f", "null", "-"}, &out);
  const size_t at = out.find("rtime=");
  return at == std::string::npos ? 0 : std::atof(out.c_str() + at + 6);
}

// Seconds for our decoder over every access unit, pictures received and dropped.
double our_seconds(const PlaybackPlan &plan, int *pictures) {
  VideoDecoder dec;
  const auto t0 = std::chrono::steady_clock::now();
  if (!dec.open(plan.codec, false, "bench")) return 0;
  int n = 0;
  for (const AccessUnit &u : plan.units)
    dec.decode(plan.bytes.data() + u.offset, u.size, u.key, [&](AVFrame *) { return ++n > 0; }, nullptr);
  const auto t1 = std::chrono::steady_clock::now();
  *pictures = n;
  return std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main() {
  char templ[] = "/tmp/zz-decode-bench-XXXXXX";
  const std::string dir = mkdtemp(templ);
  struct File {
    const char *label, *name, *encoder;
  } files[] = {{"h264", "b.h264", "libx264"}, {"hevc", "b.hevc", "libx265"}};
  int status = 0;
  for (const File &f : files) {
    const std::string path = dir + "/" + f.name;
    if (zz_bench::run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             "testsrc2=size=1920x1080:rate=60", "-frames:v", std::to_string(kFrames), "-c:v", f.encoder, "-preset",
             "veryfast", "-bf", "0", "-g", "60", "-pix_fmt", "yuv420p", "-x265-params", "log-level=error", path},
            nullptr) != 0) {
      std::fprintf(stderr, "cannot make %s\n", path.c_str());
      status = 1;
      continue;
    }
    PlaybackPlan plan;
    std::string error;
    if (!plan_file_playback(path, 60, &plan, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      status = 1;
      continue;
    }
    std::vector<double> ours, theirs;
    int pictures = 0;
    for (int i = 0; i < kRuns; ++i) {
      ours.push_back(our_seconds(plan, &pictures));
      theirs.push_back(ffmpeg_seconds(path));
    }
    const double a = median(ours), b = median(theirs);
    std::printf("decode %s: %d pictures, ours %.3f s, ffmpeg %.3f s (medians of %d)\n", f.label, pictures, a, b,
                kRuns);
    std::printf("decode vs ffmpeg %s: %.2f\n", f.label, b > 0 ? a / b : 0.0);
    unlink(path.c_str());
  }
  rmdir(dir.c_str());
  return status;
}
