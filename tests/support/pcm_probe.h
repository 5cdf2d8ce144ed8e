// What a test reads out of played audio: one channel, its level, its quiet
// runs (silent marks and mutes) and what a run of it plays at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zz_test {

// Channel ch of interleaved frames.
std::vector<float> channel_of(const std::vector<float> &interleaved, int channels, int ch);

// RMS level of samples [begin, end) in dB against full scale (a sine of peak
// 1.0 reads -3.01 dB); -200 for nothing or digital silence.
double level_db(const std::vector<float> &x, size_t begin, size_t end);

// The same, leaving out every sample inside one of the runs (sorted, as
// quiet_runs gives them): the level of what plays around silent marks.
struct Run {
  size_t start = 0;   // first sample
  size_t length = 0;  // samples
  size_t end() const { return start + length; }
};
double level_db_outside(const std::vector<float> &x, size_t begin, size_t end, const std::vector<Run> &runs);

// Runs of at least min_length samples of [begin, end) whose magnitude stays at
// or below threshold, in order.
std::vector<Run> quiet_runs(const std::vector<float> &x, size_t begin, size_t end, float threshold,
                            size_t min_length);

// True when every sample of [begin, end) is exactly zero.
bool all_zero(const std::vector<float> &x, size_t begin, size_t end);

// Nearest-rank percentile (0..100) of values; 0 for none.
double percentile(std::vector<double> values, double pct);

}  // namespace zz_test
