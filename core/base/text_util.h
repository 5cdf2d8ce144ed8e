// Small ASCII text helpers shared by the parsers. Internal to core/.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tesk_text {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Narrows [*s, *s + *n) to drop white space at both ends.
inline void trim(const char **s, size_t *n) {
  while (*n > 0 && is_space((*s)[0])) ++*s, --*n;
  while (*n > 0 && is_space((*s)[*n - 1])) --*n;
}

// 1 when s (n bytes) begins with prefix, ignoring ASCII case.
inline bool starts_with_nocase(const char *s, size_t n, const char *prefix) {
  size_t i = 0;
  for (; prefix[i]; ++i)
    if (i >= n || lower(s[i]) != lower(prefix[i])) return false;
  return true;
}

// Letters, digits, "-", ".", "_" and "~" stay; every other byte becomes %XX.
inline bool url_unreserved(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}
// Writes the encoded form of n bytes into out (room for 3n); returns its length.
inline size_t percent_encode(char *out, const uint8_t *in, size_t n) {
  static const char hx[] = "0123456789ABCDEF";
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    if (url_unreserved(in[i])) {
      out[k++] = char(in[i]);
    } else {
      out[k++] = '%';
      out[k++] = hx[in[i] >> 4];
      out[k++] = hx[in[i] & 15];
    }
  }
  return k;
}

}  // namespace tesk_text
