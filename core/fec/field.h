// GF(2^8) tables and region kernels shared by the erasure code's sources.
// Internal to core/.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tesk_fec {

struct Tables {
  uint8_t exp[512];  // exp[i] = 2^i, repeated so that a sum of two logs needs no reduction
  uint8_t log[256];  // log[0] is never used
  alignas(64) uint8_t mul[256 * 256];  // mul[a * 256 + b] = a * b
  alignas(16) uint8_t nib_lo[256][16];  // nib_lo[c][x] = c * x
  alignas(16) uint8_t nib_hi[256][16];  // nib_hi[c][x] = c * (x << 4)
};

// The process-wide tables; valid after tesk_fec_init().
extern Tables g_tables;

inline uint8_t mul(uint8_t a, uint8_t b) { return g_tables.mul[a * 256 + b]; }
inline uint8_t inv(uint8_t x) { return g_tables.exp[255 - g_tables.log[x]]; }
// Coefficient of data shard j in the shard a of a block (a >= k > j).
inline uint8_t cauchy(int a, int j) { return inv(uint8_t(a ^ j)); }

using RegionFn = void (*)(uint8_t c, uint8_t *dst, const uint8_t *src, size_t len);

struct Kernel {
  RegionFn mul_region;      // dst = c * src
  RegionFn mul_add_region;  // dst ^= c * src
};

void table_mul_region(uint8_t c, uint8_t *dst, const uint8_t *src, size_t len);
void table_mul_add_region(uint8_t c, uint8_t *dst, const uint8_t *src, size_t len);
void ssse3_mul_region(uint8_t c, uint8_t *dst, const uint8_t *src, size_t len);
void ssse3_mul_add_region(uint8_t c, uint8_t *dst, const uint8_t *src, size_t len);

bool cpu_has_ssse3();

}  // namespace tesk_fec
