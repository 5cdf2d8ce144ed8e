// Statistics buckets, the view derived from them and the overlay text.
#include "session/stats/stats.h"

#include <cstdarg>
#include <cstdio>

#include "system/text.h"

void StatsBucket::add(const StatsBucket &o) {
  frames += o.frames;
  presents_skipped += o.presents_skipped;
  bytes += o.bytes;
  lost += o.lost;
  skipped += o.skipped;
  fec_recovered += o.fec_recovered;
  latency_sum += o.latency_sum;
  latency_count += o.latency_count;
  encode_sum += o.encode_sum;
  encode_count += o.encode_count;
}

void StatsWindow::reset() { *this = StatsWindow{}; }

// filled stops at 4, so after the first second the sum always covers all four buckets.
void StatsWindow::rotate() {
  index = (index + 1) % kStatsBuckets;
  buckets[index] = StatsBucket{};
  if (filled < kStatsBuckets) ++filled;
}

// The walk goes back from the current bucket: index 1 with filled 3 adds buckets 1, 0 and 3.
StatsBucket StatsWindow::sum(double *seconds) const {
  StatsBucket total;
  for (int i = 0; i < filled; ++i) total.add(buckets[(index - i + kStatsBuckets) % kStatsBuckets]);
  if (seconds) *seconds = filled * 0.25;
  return total;
}

StatsView stats_view_from(const StatsBucket &sum, double seconds) {
  StatsView v;
  // Taking seconds as 0.125 keeps the rates finite; latency is -1 when there are no samples, which
  // format_stats shows as "-".
  if (seconds <= 0) seconds = 0.125;
  v.encode_ms = sum.encode_count ? sum.encode_sum / sum.encode_count / 1000.0 : 0.0;
  v.latency_ms = sum.latency_count ? sum.latency_sum / sum.latency_count / 1000.0 : -1.0;
  // Example: 1,250,000 bytes over 4 buckets (1.0 s) give 10 Mbps.
  v.mbps = double(sum.bytes) * 8.0 / seconds / 1000000.0;
  v.fps = sum.frames / seconds;
  v.presents_skipped = sum.presents_skipped;
  v.loss = sum.lost + sum.skipped;
  v.fec = sum.fec_recovered;
  return v;
}

namespace {

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
  // vsnprintf truncates into this buffer, and a negative result from a formatting error gives an
  // empty string.
  char buf[kStatsTextMax * 4];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return n < 0 ? std::string() : std::string(buf);
}

}  // namespace

std::u16string format_stats(const StatsView &v) {
  const std::string latency = v.latency_ms >= 0 ? format("%.1f ms", v.latency_ms) : std::string("-");
  const std::string rate = v.target_fps > 0 ? format(" @ %d", v.target_fps) : std::string();
  const std::string relative = v.relative_mouse ? std::string(" \u00b7 relative mouse") : std::string();
  std::string text = format(
      "Decode %.2f ms \u00b7 Encode %.2f ms \u00b7 Network %.2f ms \u00b7 Latency %s\n"
      "%.1f Mbps \u00b7 %.0f fps \u00b7 Skipped %u \u00b7 Loss %u \u00b7 FEC %u \u00b7 %s %dx%d%s%s",
      v.decode_ms, v.encode_ms, v.network_ms, latency.c_str(), v.mbps, v.fps, v.presents_skipped, v.loss, v.fec,
      to_utf8(v.codec).c_str(), v.width, v.height, rate.c_str(), relative.c_str());
  std::u16string out = to_wide(text);
  // The cap at kStatsTextMax - 1 characters is applied before the path line is appended.
  if (out.size() > kStatsTextMax - 1) out.resize(kStatsTextMax - 1);
  if (!v.path.empty()) out += u"\nPath: " + v.path;
  return out;
}
