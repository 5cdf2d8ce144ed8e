// Line and field reading for the paired-device list texts.
#include "core/lists/list_text.h"

#include <cstdio>
#include <cstring>

#include "core/base/text_util.h"

namespace tesk_list {

// Returns lines with CR dropped. A line longer than kLineMax is cut, and the rest of it is still
// consumed.
bool next_line(LineReader *r, char line[kLineMax + 1], size_t *n) {
  // A text ending in "\n" yields no extra empty line. After a NUL, no further lines are returned.
  if (r->done || r->pos >= r->len) return false;
  size_t k = 0;
  while (r->pos < r->len) {
    char c = r->text[r->pos];
    // The NUL is not consumed. The line read so far is still returned once.
    if (c == '\0') {
      r->done = true;
      break;
    }
    ++r->pos;
    if (c == '\n') break;
    if (c == '\r') continue;
    if (k < kLineMax) line[k++] = c;
  }
  line[k] = '\0';
  *n = k;
  return true;
}

// Fields are split on runs of spaces only; tabs stay inside a field.
bool next_field(Fields *f, const char **s, size_t *n) {
  while (f->p < f->end && *f->p == ' ') ++f->p;
  if (f->p == f->end) return false;
  const char *start = f->p;
  while (f->p < f->end && *f->p != ' ') ++f->p;
  *s = start;
  *n = size_t(f->p - start);
  return true;
}

// Needs exactly one space before the name. The name runs to the first tab and may contain spaces.
// Of the flags after it, only "custom=1" is recognized.
bool split_flags(Fields *f, const char **name, size_t *name_len, uint8_t *custom) {
  if (f->p == f->end || *f->p != ' ') return false;
  const char *start = f->p + 1;
  const char *tab = static_cast<const char *>(memchr(start, '\t', size_t(f->end - start)));
  *name = start;
  *name_len = size_t((tab ? tab : f->end) - start);
  *custom = 0;
  if (tab) {
    Fields flags{tab + 1, f->end};
    const char *s;
    size_t n;
    while (next_field(&flags, &s, &n))
      if (n == 8 && memcmp(s, "custom=1", 8) == 0) *custom = 1;
  }
  return true;
}

bool read_name(Fields *f, char name[TESK_NAME_SIZE], uint8_t *custom) {
  const char *start;
  size_t len;
  if (!split_flags(f, &start, &len, custom)) return false;
  char raw[kLineMax + 1];
  // len is within one line of at most kLineMax characters, so raw holds it and its NUL.
  memcpy(raw, start, len);
  raw[len] = '\0';
  conn_clean_name(name, raw);
  return true;
}

bool read_key(const char *s, size_t n, uint8_t key[32]) {
  // Needs exactly 64 hex digits.
  if (n != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    int hi = tesk_text::hex_value(s[2 * i]), lo = tesk_text::hex_value(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    key[i] = uint8_t(hi << 4 | lo);
  }
  return true;
}

// Stops at the first non-digit. Empty text gives 0.
uint64_t read_decimal(const char *s, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n && tesk_text::is_digit(s[i]); ++i) v = v * 10 + uint64_t(s[i] - '0');
  return v;
}

uint32_t read_hex(const char *s, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n && tesk_text::hex_value(s[i]) >= 0; ++i) v = v << 4 | uint32_t(tesk_text::hex_value(s[i]));
  return v;
}

bool read_endpoint(const char *s, size_t n, tesk_rv_endpoint *ep) {
  memset(ep, 0, sizeof *ep);
  // "-" stands for no endpoint and leaves ep zeroed.
  if (n == 1 && s[0] == '-') return true;
  char text[64];
  if (n >= sizeof text) return false;
  memcpy(text, s, n);
  text[n] = '\0';
  return tesk_addr_parse(ep, text, 0) == 0;
}

// Once overflow is set, later calls do nothing. A result that would be cut (n at or above the free
// space) sets overflow instead.
void sb_printf(TextBuilder *b, const char *fmt, ...) {
  if (b->overflow) return;
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(b->buf + b->len, b->cap - b->len, fmt, args);
  va_end(args);
  if (n < 0 || size_t(n) >= b->cap - b->len) {
    b->overflow = true;
    return;
  }
  b->len += size_t(n);
}

void endpoint_text(char out[64], const tesk_rv_endpoint &ep) {
  size_t n = tesk_addr_format(out, 64, &ep);
  // ":0" would not read back (a port is 1..65535); without a port it reads back as 0.
  if ((ep.family == 4 || ep.family == 6) && ep.port == 0 && n >= 2) out[n - 2] = '\0';
}

}  // namespace tesk_list
