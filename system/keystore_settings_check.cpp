/*
 * Checks a 16-byte settings record field by field: le assembles each little-endian field from its
 * byte offsets, and settings_record_valid compares every field against its allowed range.
 */
#include "system/keystore_settings_check.h"

#include <cstdint>

namespace keystore {
namespace {

// Byte at+i supplies bits 8*i upward, so the bytes 0x34 0x12 give 0x1234; n is at most 4 here.
uint32_t le(const std::string &b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint32_t(uint8_t(b[at + i])) << (8 * i);
  return v;
}

}  // namespace

bool settings_record_valid(const std::string &b) {
  if (b.size() != 16) return false;
  const uint32_t port = le(b, 0, 2), fps = le(b, 2, 2), kbps = le(b, 4, 4);
  const uint32_t codec = le(b, 8, 1), audio = le(b, 9, 1), option_a = le(b, 10, 1), option_b = le(b, 11, 1);
  const uint32_t max_datagram = le(b, 12, 2), reserved = le(b, 14, 2);
  return port >= 1 && fps >= 1 && fps <= 240 && kbps >= 500 && kbps <= 500000 && codec >= 1 && codec <= 2 &&
         audio <= 1 && option_a <= 2 && option_b <= 1 && max_datagram >= 512 && max_datagram <= 1400 &&
         reserved == 0;
}

}  // namespace keystore
