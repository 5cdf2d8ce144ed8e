// TEMPORARY stand-ins for functions other branches are building.
#include <cstdio>
#include <cstring>

#include "tesk/conn_pending.h"

// Copies name into out as at most 63 bytes plus a NUL, so out must hold 64 bytes; a null name
// gives an empty string.
void conn_clean_name(char out[64], const char *name) {
  size_t n = 0;
  if (name) {
    while (name[n] && n < 63) ++n;
    // The name is longer than 63 bytes. If the first dropped byte is a UTF-8 continuation byte,
    // the cut moves back to its lead byte so no character is split. For example, a two-byte
    // character at 62..63 leaves 62 bytes.
    if (n == 63 && name[63]) {
      size_t cut = n;
      while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
      n = cut;
    }
    for (size_t i = 0; i < n; ++i) {
      unsigned char ch = static_cast<unsigned char>(name[i]);
      // Control bytes and DEL become spaces; every other byte, multibyte UTF-8 included, is kept.
      out[i] = (ch < 32 || ch == 127) ? ' ' : char(ch);
    }
  }
  out[n] = '\0';
}

int tesk_pass_decode(const uint8_t *, size_t, tesk_pass *out) {
  if (out) memset(out, 0, sizeof *out);
  return -1;
}

int tesk_pass_verify(const uint8_t *, size_t, const uint8_t (*)[32], int, const uint8_t *, uint64_t, tesk_pass *out) {
  if (out) memset(out, 0, sizeof *out);
  return -1;
}
