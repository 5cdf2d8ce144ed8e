// The 16-byte vector region kernel: each byte is split into nibbles, both are
// looked up with a byte shuffle in the coefficient's nibble rows, and the two
// products are XORed. Compiled for SSSE3 only in these functions, so the rest of
// the build runs on any x86-64 processor; they are called only after CPUID said yes.
#include "core/fec/field.h"

#include <cpuid.h>
#include <tmmintrin.h>

namespace tesk_fec {

bool cpu_has_ssse3() {
  unsigned a, b, c, d;
  if (__get_cpuid_max(0, nullptr) < 1) return false;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return (c & bit_SSSE3) != 0;
}

namespace {

struct Nibbles {
  __m128i lo, hi, mask;
};

__attribute__((target("ssse3"))) inline Nibbles nibbles(uint8_t c) {
  return {_mm_load_si128(reinterpret_cast<const __m128i *>(g_tables.nib_lo[c])),
          _mm_load_si128(reinterpret_cast<const __m128i *>(g_tables.nib_hi[c])), _mm_set1_epi8(0x0f)};
}

__attribute__((target("ssse3"))) inline __m128i product(const Nibbles &t, __m128i x) {
  __m128i lo = _mm_and_si128(x, t.mask);
  __m128i hi = _mm_and_si128(_mm_srli_epi64(x, 4), t.mask);
  return _mm_xor_si128(_mm_shuffle_epi8(t.lo, lo), _mm_shuffle_epi8(t.hi, hi));
}

inline __m128i load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline void store(uint8_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }

}  // namespace

__attribute__((target("ssse3"))) void ssse3_mul_region(uint8_t c, uint8_t *dst, const uint8_t *src,
                                                        size_t len) {
  const Nibbles t = nibbles(c);
  size_t i = 0;
  for (; i + 64 <= len; i += 64) {
    __m128i p0 = product(t, load(src + i));
    __m128i p1 = product(t, load(src + i + 16));
    __m128i p2 = product(t, load(src + i + 32));
    __m128i p3 = product(t, load(src + i + 48));
    store(dst + i, p0);
    store(dst + i + 16, p1);
    store(dst + i + 32, p2);
    store(dst + i + 48, p3);
  }
  for (; i + 16 <= len; i += 16) store(dst + i, product(t, load(src + i)));
  if (i < len) table_mul_region(c, dst + i, src + i, len - i);
}

__attribute__((target("ssse3"))) void ssse3_mul_add_region(uint8_t c, uint8_t *dst, const uint8_t *src,
                                                            size_t len) {
  const Nibbles t = nibbles(c);
  size_t i = 0;
  for (; i + 64 <= len; i += 64) {
    __m128i p0 = _mm_xor_si128(load(dst + i), product(t, load(src + i)));
    __m128i p1 = _mm_xor_si128(load(dst + i + 16), product(t, load(src + i + 16)));
    __m128i p2 = _mm_xor_si128(load(dst + i + 32), product(t, load(src + i + 32)));
    __m128i p3 = _mm_xor_si128(load(dst + i + 48), product(t, load(src + i + 48)));
    store(dst + i, p0);
    store(dst + i + 16, p1);
    store(dst + i + 32, p2);
    store(dst + i + 48, p3);
  }
  for (; i + 16 <= len; i += 16) store(dst + i, _mm_xor_si128(load(dst + i), product(t, load(src + i))));
  if (i < len) table_mul_add_region(c, dst + i, src + i, len - i);
}

}  // namespace tesk_fec
