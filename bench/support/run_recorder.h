// A console reporter that also keeps each run's figures for the summary lines.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace zz_bench {

// Prints every run as the console reporter does and keeps, by benchmark name,
// its items per second and (for runs without error) its time per iteration.
class RunRecorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;  // items_per_second
  std::map<std::string, double> times;  // in the run's own time unit

  void ReportRuns(const std::vector<Run> &runs) override;

  // The time of benchmark a over the time of benchmark b; 0 when either is missing.
  double time_ratio(const std::string &a, const std::string &b) const;
};

}  // namespace zz_bench
