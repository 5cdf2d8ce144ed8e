// One preference save (every key the viewer stores on a button drop, a mute or
// a bitrate choice) beside one atomic replacement of the same file with the
// same bytes, interleaved run by run on the same folder; medians in ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "app/config/client_ini.h"
#include "app/config/settings.h"
#include "bench/support/private_home.h"
#include "platform/private_file.h"

namespace {

constexpr int kRuns = 41;  // median of these
constexpr size_t kIniBytesMax = size_t(1) << 20;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double ms(F f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  zz_bench::PrivateHome home("prefs");
  if (!home.ok()) return 1;
  const std::string path = client_ini_path();
  AppPrefs prefs;
  app_save_prefs(prefs);  // the file as the viewer keeps it
  app_save_stream_settings({});
  std::vector<uint8_t> bytes;
  if (!platform::read_file_capped(path, kIniBytesMax, &bytes)) return 1;

  std::vector<double> saves, writes;
  for (int i = 0; i < kRuns; ++i) {
    prefs.mute = !prefs.mute;
    prefs.button_pos[0].x = i * 100;
    saves.push_back(ms([&] { app_save_prefs(prefs); }));
    writes.push_back(ms([&] { platform::write_file_atomic(path, bytes.data(), bytes.size()); }));
  }
  const double save = median(saves), write = median(writes);
  std::printf("prefs save ms: median %.2f\n", save);
  std::printf("single write of the same file ms: median %.2f\n", write);
  std::printf("ratio: %.2f (goal: at most 1.5)\n", save / write);
  return 0;
}
