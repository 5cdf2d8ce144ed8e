// The byte-loop region kernel: one lookup in the 64 KiB product table per byte.
#include "core/fec/field.h"

namespace tesk_fec {

void table_mul_region(uint8_t c, uint8_t *dst, const uint8_t *src, size_t len) {
  const uint8_t *row = g_tables.mul + c * 256;
  for (size_t i = 0; i < len; ++i) dst[i] = row[src[i]];
}

void table_mul_add_region(uint8_t c, uint8_t *dst, const uint8_t *src, size_t len) {
  const uint8_t *row = g_tables.mul + c * 256;
  for (size_t i = 0; i < len; ++i) dst[i] ^= row[src[i]];
}

}  // namespace tesk_fec
