/*
 * Converts between UTF-16 and UTF-8 one code point at a time, re-encoding each with put_utf8 or
 * put_utf16. A lone surrogate or an ill-formed UTF-8 piece becomes U+FFFD rather than an error.
 * decode_utf8 accepts only well-formed sequences, and bad_utf8_length decides how many bytes one
 * replacement covers. random_u32 falls back to the clock and process id when the random source
 * fails.
 */
#include "system/text.h"

#include <tesk/base.h>

#include <time.h>
#include <unistd.h>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Expects a code point of at most U+10FFFF, which both converters guarantee; U+00E9 becomes C3 A9.
void put_utf8(std::string &out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

void put_utf16(std::u16string &out, char32_t c) {
  if (c < 0x10000) {
    out += char16_t(c);
  } else {
    // For U+1F600, 0xF600 splits into 0x3D and 0x200, giving D83D DE00.
    c -= 0x10000;
    out += char16_t(0xD800 + (c >> 10));
    out += char16_t(0xDC00 + (c & 0x3FF));
  }
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes one well-formed UTF-8 sequence at text[i]; returns its length, or 0
// when the bytes there do not begin a valid sequence.
size_t decode_utf8(const std::string &text, size_t i, char32_t *out) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  const size_t left = text.size() - i;
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  size_t len;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // C0 and C1 are left out because they could only start overlong two-byte forms; F5 and above
  // fall through to return 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;        // overlong
    if (b0 == 0xED) hi = 0x9F;        // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;        // overlong
    if (b0 == 0xF4) hi = 0x8F;        // above U+10FFFF
  } else {
    return 0;
  }
  // This check comes before any further byte is read, so a sequence cut off at the end of text is
  // refused rather than read past.
  if (left < len) return 0;
  const auto b1 = static_cast<unsigned char>(text[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  c = (c << 6) | (b1 & 0x3F);
  for (size_t k = 2; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if (!is_continuation(b)) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  *out = c;
  return len;
}

// Length of the longest start of a valid sequence at text[i] (at least 1): a
// truncated sequence becomes one replacement character, as a whole.
size_t bad_utf8_length(const std::string &text, size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  // Uses the same lead ranges as decode_utf8, and the loop repeats its second-byte limits. So E2
  // 82 41 counts 2 bytes: one U+FFFD, then the A.
  size_t len = (b0 >= 0xC2 && b0 <= 0xDF) ? 2 : (b0 >= 0xE0 && b0 <= 0xEF) ? 3 : (b0 >= 0xF0 && b0 <= 0xF4) ? 4 : 1;
  size_t n = 1;
  while (n < len && i + n < text.size()) {
    const auto b = static_cast<unsigned char>(text[i + n]);
    unsigned char lo = 0x80, hi = 0xBF;
    if (n == 1) {
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    if (b < lo || b > hi) break;
    ++n;
  }
  return n;
}

}  // namespace

std::string to_utf8(const std::u16string &text) {
  std::string out;
  if (text.empty()) return out;
  // One UTF-16 unit gives at most three bytes; a surrogate pair gives four bytes from two units.
  out.reserve(text.size() * 3);
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    put_utf8(out, c);
  }
  return out;
}

std::u16string to_wide(const std::string &text) {
  std::u16string out;
  if (text.empty()) return out;
  // A sequence of n bytes never yields more than n UTF-16 units, so one unit per byte is enough.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    size_t n = decode_utf8(text, i, &c);
    if (n == 0) {
      c = kReplacement;
      n = bad_utf8_length(text, i);
    }
    put_utf16(out, c);
    i += n;
  }
  return out;
}

uint32_t random_u32() {
  uint32_t value = 0;
  if (tesk_random_bytes(&value, sizeof value) == 0) return value;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The fallback takes the monotonic clock in nanoseconds, cuts it to 32 bits, multiplies it by a
  // constant and mixes in the process id.
  const uint64_t counter = uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
  return (uint32_t(counter) * 0x9E3779B1u) ^ uint32_t(getpid());
}
