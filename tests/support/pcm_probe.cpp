// Level, quiet runs and percentiles of played audio, for end-to-end checks.
#include "support/pcm_probe.h"

#include <algorithm>
#include <cmath>

namespace zz_test {

std::vector<float> channel_of(const std::vector<float> &interleaved, int channels, int ch) {
  std::vector<float> out;
  if (channels < 1 || ch < 0 || ch >= channels) return out;
  out.reserve(interleaved.size() / size_t(channels));
  // Steps by the frame stride from sample ch, so a trailing partial frame still yields ch's sample
  // if that sample is present.
  for (size_t i = size_t(ch); i < interleaved.size(); i += size_t(channels)) out.push_back(interleaved[i]);
  return out;
}

namespace {

double db_of(double sum_squares, size_t count) {
  // Returning -200 keeps log10 away from zero when nothing is counted or every sample is 0.
  if (count == 0 || sum_squares <= 0) return -200;
  return 10 * std::log10(sum_squares / double(count));
}

}  // namespace

double level_db(const std::vector<float> &x, size_t begin, size_t end) {
  return level_db_outside(x, begin, end, {});
}

double level_db_outside(const std::vector<float> &x, size_t begin, size_t end, const std::vector<Run> &runs) {
  end = std::min(end, x.size());
  double sum = 0;
  size_t count = 0;
  size_t r = 0;
  for (size_t i = begin; i < end; ++i) {
    while (r < runs.size() && runs[r].end() <= i) ++r;
    if (r < runs.size() && runs[r].start <= i) continue;
    sum += double(x[i]) * double(x[i]);
    ++count;
  }
  return db_of(sum, count);
}

std::vector<Run> quiet_runs(const std::vector<float> &x, size_t begin, size_t end, float threshold,
                            size_t min_length) {
  std::vector<Run> out;
  end = std::min(end, x.size());
  size_t start = begin;
  bool in_run = false;
  // The loop runs to end inclusive, where quiet is false, so a run that reaches end is still
  // closed and kept if it is long enough.
  for (size_t i = begin; i <= end; ++i) {
    const bool quiet = i < end && std::fabs(x[i]) <= threshold;
    if (quiet && !in_run) {
      start = i;
      in_run = true;
    } else if (!quiet && in_run) {
      in_run = false;
      if (i - start >= min_length) out.push_back({start, i - start});
    }
  }
  return out;
}

bool all_zero(const std::vector<float> &x, size_t begin, size_t end) {
  end = std::min(end, x.size());
  for (size_t i = begin; i < end; ++i)
    if (x[i] != 0.0f) return false;
  return true;
}

double percentile(std::vector<double> values, double pct) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Rank is 1-based. With 4 values, 50 gives rank 2 (index 1), 0 gives rank 0 (clamped to index
  // 0), and anything above 100 clamps to the last value.
  const double rank = std::ceil(pct / 100.0 * double(values.size()));
  const size_t index = rank < 1 ? 0 : std::min(values.size() - 1, size_t(rank) - 1);
  return values[index];
}

}  // namespace zz_test
