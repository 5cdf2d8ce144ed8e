// Candidate planning: endpoints merged by address, typed text as an address or a name.
#include "app/hosts/candidates.h"

#include <cstring>

namespace {

bool same_address(const tesk_rv_endpoint &a, const tesk_rv_endpoint &b) {
  if (a.family != b.family || a.port != b.port) return false;
  // Family 6 compares 16 address bytes and any other family 4, after family and port already
  // match.
  return std::memcmp(a.addr, b.addr, a.family == 6 ? 16 : 4) == 0;
}

bool is_lan(const tesk_rv_endpoint &e) { return tesk_addr_path_class(&e) == TESK_PATH_LAN; }

std::string trimmed(const std::string &s) {
  // Line breaks are trimmed too. An all-blank text returns empty.
  const char *blanks = " \t\r\n";
  const size_t a = s.find_first_not_of(blanks);
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(blanks) - a + 1);
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// A typed host name, with ":port" taken off when it is one.
void add_name(CandidatePlan *plan, const std::string &text, uint16_t default_port) {
  std::string name = text;
  uint32_t port = default_port;
  const size_t colon = text.find(':');
  // A port is split off only when there is exactly one colon. Text with more colons keeps them and
  // is then rejected by name_char.
  if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    const std::string digits = text.substr(colon + 1);
    uint32_t v = 0;
    bool ok = !digits.empty() && digits.size() <= 5;
    for (char c : digits) {
      ok = ok && c >= '0' && c <= '9';
      if (ok) v = v * 10 + uint32_t(c - '0');
    }
    // The suffix must be 1 to 5 digits with a value of 1 to 65535. "pc:0" keeps its colon and is
    // dropped, while "pc.local:5000" becomes "pc.local:5000" and "pc.local" becomes "pc.local"
    // plus the default port.
    if (ok && v >= 1 && v <= 65535) {
      name = text.substr(0, colon);
      port = v;
    }
  }
  if (name.empty() || name.size() > 253) return;
  for (char c : name)
    if (!name_char(c)) return;
  plan->names.push_back(name + ":" + std::to_string(port));
}

}  // namespace

void plan_add(CandidatePlan *plan, const tesk_rv_endpoint &endpoint, int path_class) {
  // Endpoints with zero family or port are ignored.
  if (endpoint.family == 0 || endpoint.port == 0) return;
  for (Candidate &c : plan->candidates) {
    // A duplicate keeps its first position and class. It is only raised to LAN when added again as
    // LAN and the address really is a LAN one.
    if (!same_address(c.endpoint, endpoint)) continue;
    if (path_class == TESK_PATH_LAN && is_lan(endpoint)) c.cls = TESK_PATH_LAN;
    return;
  }
  // A LAN request for a non-LAN address is stored as DIRECT.
  if (path_class == TESK_PATH_LAN && !is_lan(endpoint)) path_class = TESK_PATH_DIRECT;
  Candidate c;
  c.endpoint = endpoint;
  c.cls = path_class;
  plan->candidates.push_back(c);
}

CandidatePlan build_candidates(const tesk_known_host *known, const DiscoveredHost *found, const std::string &typed,
                               uint16_t default_port) {
  // The order of the adds sets priority, because duplicates keep their first slot: the LAN answer,
  // then the known LAN endpoint, the typed text, and finally the known direct endpoint.
  CandidatePlan plan;
  if (found != nullptr && found->ipv4 != 0) {
    tesk_rv_endpoint e{};
    e.family = 4;
    e.port = found->port;
    // ipv4 holds the address with its first octet in the high byte. Zero means no LAN answer.
    e.addr[0] = uint8_t(found->ipv4 >> 24);
    e.addr[1] = uint8_t(found->ipv4 >> 16);
    e.addr[2] = uint8_t(found->ipv4 >> 8);
    e.addr[3] = uint8_t(found->ipv4);
    plan_add(&plan, e, TESK_PATH_LAN);
  }
  if (known != nullptr) plan_add(&plan, known->lan, TESK_PATH_LAN);
  const std::string text = trimmed(typed);
  if (!text.empty()) {
    tesk_rv_endpoint e{};
    // Text that parses as an address gets its own path class; anything else is tried as a host
    // name.
    if (tesk_addr_parse(&e, text.c_str(), default_port) == 0) plan_add(&plan, e, tesk_addr_path_class(&e));
    else add_name(&plan, text, default_port);
  }
  if (known != nullptr) plan_add(&plan, known->direct, TESK_PATH_DIRECT);
  return plan;
}
