// Dotted IPv4 and IPv6 address literals read into their bytes.
#include "core/endpoint/addr_literal.h"

#include <cstring>

namespace tesk_addr {
namespace {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Reads exactly n bytes, not up to a NUL. The parts go into bytes[], so out is written only on
// success.
int parse_v4(const char *s, size_t n, uint8_t out[4]) {
  uint8_t bytes[4];
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= n || s[i] != '.') return -1;
      ++i;
    }
    unsigned value = 0;
    size_t digits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') {
      // A part has at most three digits, so value stays below 1000 before the range check. "010"
      // reads as ten, while "0255" is refused.
      if (++digits > 3) return -1;
      value = value * 10 + unsigned(s[i] - '0');
      ++i;
    }
    if (digits == 0 || value > 255) return -1;
    bytes[part] = uint8_t(value);
  }
  // Anything after the fourth part, such as a port or a fifth part, fails the whole literal.
  if (i != n) return -1;
  memcpy(out, bytes, 4);
  return 0;
}

// Groups before "::" go into head and groups after it into tail. At the end tail is right-aligned
// and the gap between them stays zero.
int parse_v6(const char *s, size_t n, uint8_t out[16]) {
  uint16_t head[8], tail[8];
  int heads = 0, tails = 0;
  bool compressed = false;
  size_t i = 0;
  // A leading "::" starts the literal with no head groups.
  if (n >= 1 && s[0] == ':') {
    if (n < 2 || s[1] != ':') return -1;  // a leading single ":"
    compressed = true;
    i = 2;
  }
  while (i < n) {
    size_t end = i;
    while (end < n && s[end] != ':') ++end;
    if (end == i) return -1;  // empty group (":::" or a second "::" right after one)
    // A ninth group is refused before it is stored, which keeps head and tail within their eight
    // slots.
    if (heads + tails >= 8) return -1;
    if (memchr(s + i, '.', end - i)) {
      // A dotted tail stands for two groups and ends the literal.
      uint8_t v4[4];
      // The dotted tail must end the literal and needs two free slots, so at most six groups may
      // come before it.
      if (end != n || heads + tails > 6 || parse_v4(s + i, end - i, v4) != 0) return -1;
      uint16_t *groups = compressed ? tail : head;
      int &count = compressed ? tails : heads;
      groups[count++] = uint16_t(v4[0] << 8 | v4[1]);
      groups[count++] = uint16_t(v4[2] << 8 | v4[3]);
      break;
    }
    if (end - i > 4) return -1;
    unsigned value = 0;
    for (size_t k = i; k < end; ++k) {
      int d = hex_digit(s[k]);
      if (d < 0) return -1;
      value = value << 4 | unsigned(d);
    }
    (compressed ? tail[tails++] : head[heads++]) = uint16_t(value);
    if (end == n) break;
    // A "::" inside the literal switches storage from head to tail.
    if (end + 1 < n && s[end + 1] == ':') {
      if (compressed) return -1;  // a second "::"
      compressed = true;
      i = end + 2;
    } else {
      i = end + 1;
      if (i == n) return -1;  // a trailing single ":"
    }
  }
  int total = heads + tails;
  // With "::", at least one zero group must be filled in, so seven groups plus "::" fail. "1::2"
  // has a total of 2 and gives 1, six zeros, then 2.
  if (compressed ? total >= 8 : total != 8) return -1;
  uint16_t groups[8] = {};
  for (int k = 0; k < heads; ++k) groups[k] = head[k];
  for (int k = 0; k < tails; ++k) groups[8 - tails + k] = tail[k];
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = uint8_t(groups[k] >> 8);
    out[2 * k + 1] = uint8_t(groups[k]);
  }
  return 0;
}

}  // namespace tesk_addr
