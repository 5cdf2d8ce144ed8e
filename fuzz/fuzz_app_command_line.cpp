// The command line: any arguments, NUL-separated in the input. The parser
// never fails on them in a way the scrubber does not follow: after the PIN
// arguments are wiped in place, the same arguments parse to the same options
// with an empty PIN, so the scrubber wiped exactly the PINs and nothing else.
#include <cstdlib>
#include <string>
#include <vector>

#include "app/config/command_line.h"

namespace {

constexpr size_t kMaxArgs = 64;

bool same_but_pin(const AppOptions &a, const AppOptions &b) {
  return a.host == b.host && a.has_pin == b.has_pin && a.port == b.port && a.stream == b.stream &&
         a.resolution_given == b.resolution_given && a.fps_given == b.fps_given && a.bitrate_kbps == b.bitrate_kbps &&
         a.codec == b.codec && a.audio == b.audio && a.fullscreen == b.fullscreen && a.play == b.play &&
         a.play_file == b.play_file && a.play_fps == b.play_fps;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The program name, then one argument per NUL-separated piece.
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size && args.size() < kMaxArgs; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += char(data[i]);
    }
  }
  if (args.size() < kMaxArgs) args.push_back(cur);

  AppOptions first;
  std::u16string message;
  const bool ok = app_parse_command_line(args, &first, &message);
  if (!ok && message.empty()) abort();

  std::vector<std::vector<char>> memory;
  for (const std::string &a : args) memory.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
  std::vector<char *> argv;
  static char program[] = "zavizuviru";
  argv.push_back(program);
  for (auto &m : memory) argv.push_back(m.data());
  argv.push_back(nullptr);
  app_scrub_pin_arguments(int(argv.size() - 1), argv.data());

  std::vector<std::string> scrubbed;
  for (size_t i = 0; i < memory.size(); ++i) {
    const std::string after(memory[i].data());
    // A wiped argument is all zero bytes, never a cut text.
    if (after != args[i] && (!after.empty() || memory[i][args[i].size()] != 0)) abort();
    for (size_t k = 0; after.empty() && k < args[i].size(); ++k)
      if (memory[i][k] != 0) abort();
    scrubbed.push_back(after);
  }
  if (!ok) return 0;
  AppOptions second;
  if (!app_parse_command_line(scrubbed, &second, &message)) abort();
  if (!same_but_pin(first, second) || !second.pin.empty()) abort();
  return 0;
}
