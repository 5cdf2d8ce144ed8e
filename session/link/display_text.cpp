// Display texts of path kinds, endpoints and discovered addresses.
#include "session/link/display_text.h"

#include <cstdio>

namespace {

// The labels and formatted addresses are ASCII: each byte becomes one character.
std::u16string widen_ascii(const std::string &text) {
  std::u16string out;
  out.reserve(text.size());
  for (unsigned char c : text) out.push_back(char16_t(c));
  return out;
}

constexpr size_t kAddrTextBytes = 64;

}  // namespace

std::u16string path_label(int kind, const tesk_rv_endpoint *relay) {
  std::u16string label = widen_ascii(tesk_path_name(kind));
  if (kind == TESK_PATH_RELAY && relay && relay->family != 0) label += u" via " + widen_ascii(addr_string(*relay, false));
  return label;
}

std::string addr_string(const tesk_rv_endpoint &endpoint, bool with_port) {
  if (endpoint.family == 0) return {};
  char buf[kAddrTextBytes];
  if (tesk_addr_format(buf, sizeof buf, &endpoint) == 0) return {};
  std::string text(buf);
  if (text == "-") return {};  // the library's text for an endpoint it cannot format
  if (with_port) return text;
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) text.resize(colon);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  return text;
}

std::string discovery_ip_string(uint32_t address) {
  char buf[16];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", (address >> 24) & 0xff, (address >> 16) & 0xff, (address >> 8) & 0xff,
           address & 0xff);
  return buf;
}
