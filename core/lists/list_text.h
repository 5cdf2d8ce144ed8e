// Line reading, field reading and bounded writing for the paired-device list
// texts. Internal to core/.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "tesk/endpoint.h"
#include "tesk/lists.h"

namespace tesk_list {

constexpr size_t kLineMax = 511;

// A line ends at "\n", at the end or at a NUL (which ends the text); "\r" is
// dropped; bytes past the 511th are dropped.
struct LineReader {
  const char *text;
  size_t len;
  size_t pos = 0;
  bool done = false;
};
bool next_line(LineReader *r, char line[kLineMax + 1], size_t *n);

// Space-separated fields of one line.
struct Fields {
  const char *p;
  const char *end;
};
// The next field, skipping spaces before it: false when none is left.
bool next_field(Fields *f, const char **s, size_t *n);
// The name after the single space that follows the last numeric field: false
// when that space is missing. The name stops at a TAB; "custom=1" among the
// space-separated flags after it sets *custom.
bool split_flags(Fields *f, const char **name, size_t *name_len, uint8_t *custom);
// split_flags, with the name cleaned into name.
bool read_name(Fields *f, char name[TESK_NAME_SIZE], uint8_t *custom);

bool read_key(const char *s, size_t n, uint8_t key[32]);  // exactly 64 hex digits
uint64_t read_decimal(const char *s, size_t n);           // as far as it is numeric
uint32_t read_hex(const char *s, size_t n);
bool read_endpoint(const char *s, size_t n, tesk_rv_endpoint *ep);  // "-" or an address, port 0 by default

// Bounded text builder: records an overflow instead of writing past the buffer.
struct TextBuilder {
  char *buf;
  size_t cap;
  size_t len = 0;
  bool overflow = false;
};
void sb_printf(TextBuilder *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// An endpoint as the lists store it: "-", or the address with ":port" unless the port is 0.
void endpoint_text(char out[64], const tesk_rv_endpoint &ep);

}  // namespace tesk_list
