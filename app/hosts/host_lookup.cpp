// Paired-host lookup by name, key code or address.
#include "app/hosts/host_lookup.h"

#include <cstring>

#include "session/link/display_text.h"

namespace {

std::string ascii_lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trim_line_blanks(const std::string &s) {
  size_t b = 0, e = s.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

}  // namespace

// Symbols are collected into kept, and the loop stops as soon as a ninth one appears. Exactly
// eight are then rejoined with a hyphen after the fourth and handed to tesk_key_code_parse, so
// "abcd efgh" becomes "ABCD-EFGH". id only receives the parse result.
std::string normalize_key_code(const std::string &text) {
  std::string kept;
  for (char c : text) {
    if (c == '-' || c == ' ') continue;
    bool digit = c >= '0' && c <= '9';
    bool lower = c >= 'a' && c <= 'z';
    bool upper = c >= 'A' && c <= 'Z';
    if (!digit && !lower && !upper) return {};
    kept += lower ? static_cast<char>(c - 'a' + 'A') : c;
    if (kept.size() > 8) return {};
  }
  if (kept.size() != 8) return {};
  std::string code = kept.substr(0, 4) + "-" + kept.substr(4);
  uint8_t id[5];
  if (tesk_key_code_parse(id, code.c_str()) != 0) return {};
  return code;
}

// The key code is normalized once, before the loop. An empty key means the text is no key code,
// and the code test is then skipped for every host.
int find_known_host(const tesk_host_list &list, const std::string &text) {
  std::string t = trim_line_blanks(text);
  if (t.empty()) return -1;
  std::string key = normalize_key_code(t);
  std::string t_lower = ascii_lower(t);
  // The count is also capped at TESK_MAX_PAIRED, so a count larger than the array never reads past
  // entries.
  for (int i = 0; i < list.count && i < TESK_MAX_PAIRED; ++i) {
    const tesk_known_host &h = list.entries[i];
    // strnlen bounds the read to the field, so a name that fills it without a terminator is still
    // read safely.
    std::string name(h.name, strnlen(h.name, sizeof h.name));
    if (ascii_lower(name) == t_lower) return i;
    if (!key.empty()) {
      char code[10];
      tesk_key_code(code, h.key);
      if (key == code) return i;
    }
    for (const tesk_rv_endpoint *ep : {&h.lan, &h.direct}) {
      if (ep->family == 0) continue;
      // The text must equal one of the two strings addr_string gives for the endpoint exactly,
      // with no trimming or case folding beyond the outer blanks already removed.
      if (t == addr_string(*ep, true) || t == addr_string(*ep, false)) return i;
    }
  }
  return -1;
}
