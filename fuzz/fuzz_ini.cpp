// client.ini is a file anyone with the user's rights may have edited: any
// bytes. The input is the file followed by one write (or delete) of a key;
// the write must read back and leave the value of every other key the file
// names unchanged, through the public settings calls only.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_home.h"
#include "fuzz_input.h"
#include "platform/ini_file.h"

namespace {

using Probe = std::pair<std::string, std::string>;  // section, key; compared folded

bool blank(char c) { return c == ' ' || c == '\t'; }

// Blanks stripped and ASCII folded, as sections and keys are matched.
std::string folded(std::string s) {
  while (!s.empty() && blank(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  s.erase(0, i);
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// Every "[section]" and "key=" the text seems to hold: the probes whose values
// are compared. Lines are cut at CR and LF; nothing here decides what a key is.
std::set<Probe> probes_of(const std::string &text) {
  std::set<Probe> out;
  std::string section;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    const size_t open = line.find('['), close = line.find(']');
    if (open != std::string::npos && close != std::string::npos && close > open)
      section = line.substr(open + 1, close - open - 1);
    const size_t eq = line.find('=');
    if (eq != std::string::npos && eq > 0) out.insert({section, line.substr(0, eq)});
    at = end + 1;
  }
  return out;
}

// Text from a small alphabet: the written names and values stay plain, so
// what is read back must equal what was written.
std::string word(zz_fuzz::Input &in, bool allow_inner_blank) {
  static const char kLetters[] = "abcXYZ019_.-";
  std::string s;
  const size_t n = 1 + in.byte() % 8;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = in.byte();
    const bool inner = i > 0 && i + 1 < n;
    s += (allow_inner_blank && inner && b % 16 == 15) ? ' ' : kLetters[b % (sizeof kLetters - 1)];
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string path = zz_fuzz::private_home() + "/client.ini";
  zz_fuzz::Input in{data, size};
  // The file: up to the first "\0\0", the rest is the write.
  size_t file_len = 0;
  while (file_len + 1 < size && !(data[file_len] == 0 && data[file_len + 1] == 0)) ++file_len;
  if (file_len + 1 >= size) file_len = size;
  const std::string text(reinterpret_cast<const char *>(data), file_len);
  in.p += file_len;
  in.n -= file_len;
  in.u16();
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size())) abort();
  ::close(fd);

  const std::set<Probe> probes = probes_of(text);
  std::vector<std::pair<Probe, std::optional<std::string>>> before;
  for (const Probe &p : probes) before.push_back({p, platform::ini_find(path, p.first, p.second)});

  // The section and key of the write: one the file names, or a new one.
  std::string section = word(in, false), key = word(in, false);
  const uint8_t pick = in.byte();
  if (pick & 1 && !probes.empty()) {
    auto it = probes.begin();
    std::advance(it, in.byte() % probes.size());
    const std::string s = folded(it->first), k = folded(it->second);
    if (!s.empty() && s.find_first_of("]\r\n") == std::string::npos) section = s;
    if (!k.empty() && k.find_first_of("=[;\r\n") == std::string::npos && !(pick & 2)) key = k;
  }
  std::optional<std::string> value;
  if (!(pick & 4)) value = word(in, true);
  if (!platform::ini_write(path, section, key, value)) return 0;

  if (platform::ini_find(path, section, key) != value) abort();
  for (const auto &[p, old] : before) {
    if (folded(p.first) == folded(section) && folded(p.second) == folded(key)) continue;
    if (platform::ini_find(path, p.first, p.second) != old) abort();
  }
  return 0;
}
