// Keeps each benchmark run's rate and time besides printing it.
#include "bench/support/run_recorder.h"

namespace zz_bench {

void RunRecorder::ReportRuns(const std::vector<Run> &runs) {
  // Each run is printed first and then recorded. A later run with the same name overwrites the
  // earlier figures.
  ConsoleReporter::ReportRuns(runs);
  for (const Run &r : runs) {
    auto it = r.counters.find("items_per_second");
    if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    // Only runs without error and with at least one iteration give a time: the adjusted real time
    // per iteration.
    if (!r.error_occurred && r.iterations > 0) times[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
}

double RunRecorder::time_ratio(const std::string &a, const std::string &b) const {
  auto ta = times.find(a), tb = times.find(b);
  // The result is also 0 when b's time is zero or negative, which avoids dividing by it.
  return (ta == times.end() || tb == times.end() || tb->second <= 0) ? 0.0 : ta->second / tb->second;
}

}  // namespace zz_bench
