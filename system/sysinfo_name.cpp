#include <unistd.h>

#include "system/sysinfo.h"
#include "system/text.h"

namespace sysinfo {

std::string computer_name_from(const std::string &host_name) {
  std::string raw = host_name.substr(0, host_name.find('.'));
  raw = raw.substr(0, raw.find('\0'));
  // A host name is bytes; a broken sequence becomes U+FFFD as in any conversion.
  std::string name = to_utf8(to_wide(raw));
  if (name.size() >= 64) {
    size_t end = 63;
    while (end > 0 && (uint8_t(name[end]) & 0xC0) == 0x80) --end;
    name.resize(end);
  }
  return name.empty() ? "Linux PC" : name;
}

std::string computer_name_utf8() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) buf[0] = 0;
  return computer_name_from(buf);
}

}  // namespace sysinfo
