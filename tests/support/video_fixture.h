// Video fixtures made at test time with the ffmpeg tool, and small process helpers.
#pragma once

#include <string>
#include <vector>

namespace zz_test {

// Runs a program (argv[0] is looked up in PATH) without a shell; its exit
// status, or -1 when it could not run. Standard output is captured into *out
// when given; standard error goes to /dev/null.
int run_program(const std::vector<std::string> &argv, std::string *out = nullptr);

// A per-process folder for fixtures, removed when the process ends.
const std::string &fixture_dir();

// Makes `name` in the fixture folder once per process: ffmpeg -y with the
// given arguments and the output path appended. "" when ffmpeg fails.
std::string make_video(const std::string &name, const std::vector<std::string> &args);

// ffprobe's packet and key-packet counts of the first video stream.
struct ProbeCounts {
  int packets = 0;
  int keys = 0;
};
ProbeCounts probe_packets(const std::string &path);

}  // namespace zz_test
