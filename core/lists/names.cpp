// Display names: cleaning, the user's renames and names peers announce.
#include <cstring>

#include "tesk/lists.h"

namespace {
// Length of the UTF-8 sequence at s, or 1 for a byte that starts none.
size_t sequence_length(const uint8_t *s) {
  size_t n = s[0] < 0xC0 ? 1 : s[0] < 0xE0 ? 2 : s[0] < 0xF0 ? 3 : s[0] < 0xF8 ? 4 : 1;
  for (size_t k = 1; k < n; ++k)
    if ((s[k] & 0xC0) != 0x80) return 1;  // also stops at the NUL
  return n;
}

// Characters that must not reach a name: C0 controls, DEL, C1 controls, and
// the bidirectional embeddings, overrides (U+202A..U+202E) and isolates
// (U+2066..U+2069) that would reorder what is shown around the name.
bool unwanted(const uint8_t *s, size_t n) {
  if (n == 1) return s[0] < 0x20 || s[0] == 0x7F;
  if (n == 2) return s[0] == 0xC2 && s[1] < 0xA0;
  if (n == 3 && s[0] == 0xE2) {
    return (s[1] == 0x80 && s[2] >= 0xAA && s[2] <= 0xAE) || (s[1] == 0x81 && s[2] >= 0xA6 && s[2] <= 0xA9);
  }
  return false;
}
}  // namespace

void conn_clean_name(char out[TESK_NAME_SIZE], const char *src) {
  char buf[TESK_NAME_SIZE];
  size_t o = 0;
  const auto *s = reinterpret_cast<const uint8_t *>(src ? src : "");
  while (*s) {
    size_t n = sequence_length(s);
    bool blank = unwanted(s, n);
    size_t w = blank ? 1 : n;
    if (o + w > TESK_NAME_SIZE - 1) break;  // a character cut in two is dropped whole
    if (blank) {
      buf[o++] = ' ';
    } else {
      memcpy(buf + o, s, n);
      o += n;
    }
    s += n;
  }
  buf[o] = '\0';
  memcpy(out, buf, o + 1);
}

void conn_name_rename(char name[TESK_NAME_SIZE], uint8_t *custom, const char *new_name) {
  if (new_name && new_name[0]) {
    conn_clean_name(name, new_name);
    *custom = 1;
  } else {
    *custom = 0;
  }
}

int conn_name_announced(char name[TESK_NAME_SIZE], uint8_t custom, const char *announced) {
  if (custom) return 0;
  char clean[TESK_NAME_SIZE];
  conn_clean_name(clean, announced);
  if (!clean[0] || strcmp(clean, name) == 0) return 0;
  memcpy(name, clean, sizeof clean);
  return 1;
}
