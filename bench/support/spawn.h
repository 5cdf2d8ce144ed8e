// Runs a helper program (the ffmpeg tool) for benchmarks that make their input.
#pragma once

#include <string>
#include <vector>

namespace zz_bench {

// Runs argv (argv[0] looked up on PATH) with stdin from /dev/null; its stdout
// and stderr are appended to *out when given. The exit status, or -1 when it
// could not run or did not exit.
int run_program(const std::vector<std::string> &argv, std::string *out);

}  // namespace zz_bench
