// GF(2^255 - 19) in five 51-bit limbs and the Elligator 2 map over it. Every
// operation runs the same instructions whatever the values: exponents are
// public constants, choices are masks.
#include "core/secure/elligator.h"

#include <cstring>

#include "core/secure/crypto.h"

namespace tesk_elligator {
namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;
constexpr u64 kMask51 = (u64(1) << 51) - 1;

struct fe {
  u64 v[5];
};

fe fe_small(u64 x) { return fe{{x, 0, 0, 0, 0}}; }

void carry(fe &a) {
  for (int i = 0; i < 4; ++i) {
    a.v[i + 1] += a.v[i] >> 51;
    a.v[i] &= kMask51;
  }
  a.v[0] += 19 * (a.v[4] >> 51);
  a.v[4] &= kMask51;
}

fe add(const fe &a, const fe &b) {
  fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  carry(r);
  return r;
}

// a - b computed as a + 4p - b, so no limb goes below zero.
fe sub(const fe &a, const fe &b) {
  fe r;
  r.v[0] = a.v[0] + 0x1fffffffffffb4 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + 0x1ffffffffffffc - b.v[i];
  carry(r);
  return r;
}

fe mul(const fe &a, const fe &b) {
  const u64 *x = a.v, *y = b.v;
  u64 y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
  u128 r0 = (u128)x[0] * y[0] + (u128)x[1] * y4 + (u128)x[2] * y3 + (u128)x[3] * y2 + (u128)x[4] * y1;
  u128 r1 = (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * y4 + (u128)x[3] * y3 + (u128)x[4] * y2;
  u128 r2 = (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * y4 + (u128)x[4] * y3;
  u128 r3 = (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] + (u128)x[4] * y4;
  u128 r4 = (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] + (u128)x[4] * y[0];
  fe r;
  r1 += u64(r0 >> 51);
  r.v[0] = u64(r0) & kMask51;
  r2 += u64(r1 >> 51);
  r.v[1] = u64(r1) & kMask51;
  r3 += u64(r2 >> 51);
  r.v[2] = u64(r2) & kMask51;
  r4 += u64(r3 >> 51);
  r.v[3] = u64(r3) & kMask51;
  r.v[0] += 19 * u64(r4 >> 51);
  r.v[4] = u64(r4) & kMask51;
  carry(r);
  return r;
}

fe sq(const fe &a) { return mul(a, a); }

// a^e for a public little-endian exponent: the branch depends on e only.
fe pow(const fe &a, const uint8_t e[32]) {
  fe r = fe_small(1);
  for (int bit = 255; bit >= 0; --bit) {
    r = sq(r);
    if ((e[bit / 8] >> (bit % 8)) & 1) r = mul(r, a);
  }
  return r;
}

// p - 2 and (p - 1) / 2, little-endian.
constexpr uint8_t kPMinus2[32] = {0xeb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr uint8_t kHalfPMinus1[32] = {0xf6, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x3f};

fe from_bytes(const uint8_t s[32]) {
  u64 w[4];
  for (int i = 0; i < 4; ++i) {
    w[i] = 0;
    for (int j = 7; j >= 0; --j) w[i] = (w[i] << 8) | s[8 * i + j];
  }
  fe r;
  r.v[0] = w[0] & kMask51;
  r.v[1] = ((w[0] >> 51) | (w[1] << 13)) & kMask51;
  r.v[2] = ((w[1] >> 38) | (w[2] << 26)) & kMask51;
  r.v[3] = ((w[2] >> 25) | (w[3] << 39)) & kMask51;
  r.v[4] = (w[3] >> 12) & kMask51;  // bit 255 dropped
  return r;
}

// The canonical encoding (fully reduced modulo p).
void to_bytes(uint8_t s[32], const fe &a) {
  fe t = a;
  carry(t);
  carry(t);
  // Now t < 2^255. Adding 19 carries out of bit 255 exactly when t >= p.
  t.v[0] += 19;
  carry(t);
  // t + 19 (mod 2^255, folded); add 2^255 - 19 and drop bit 255 to undo the offset.
  t.v[0] += (u64(1) << 51) - 19;
  for (int i = 1; i < 5; ++i) t.v[i] += (u64(1) << 51) - 1;
  for (int i = 0; i < 4; ++i) {
    t.v[i + 1] += t.v[i] >> 51;
    t.v[i] &= kMask51;
  }
  t.v[4] &= kMask51;
  u64 w[4] = {t.v[0] | (t.v[1] << 51), (t.v[1] >> 13) | (t.v[2] << 38), (t.v[2] >> 26) | (t.v[3] << 25),
              (t.v[3] >> 39) | (t.v[4] << 12)};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) s[8 * i + j] = uint8_t(w[i] >> (8 * j));
  tesk_crypto::wipe(&t, sizeof t);
  tesk_crypto::wipe(w, sizeof w);
}

// All ones when every byte is zero, else 0.
u64 zero_mask(const uint8_t s[32]) {
  u64 acc = 0;
  for (int i = 0; i < 32; ++i) acc |= s[i];
  return ((acc | (0 - acc)) >> 63) - 1;
}

// r = a where mask is all ones; r unchanged where it is 0.
void cmov(fe &r, const fe &a, u64 mask) {
  for (int i = 0; i < 5; ++i) r.v[i] ^= mask & (r.v[i] ^ a.v[i]);
}

}  // namespace

void map(uint8_t u[32], const uint8_t representative[32]) {
  uint8_t bytes[32];
  memcpy(bytes, representative, 32);
  bytes[31] &= 0x3f;
  const fe one = fe_small(1), zero = fe_small(0), a = fe_small(486662);
  fe r = from_bytes(bytes);
  fe r2 = sq(r);
  fe d = add(one, add(r2, r2));  // 1 + 2 r^2: never 0, since -1/2 is not a square
  fe w = sub(zero, mul(a, pow(d, kPMinus2)));
  fe gx = mul(w, add(add(sq(w), mul(a, w)), one));
  fe chi = pow(gx, kHalfPMinus1);  // 1 for a square, 0 for 0, p - 1 otherwise
  uint8_t chi_plus_one[32];
  to_bytes(chi_plus_one, add(chi, one));
  u64 not_square = zero_mask(chi_plus_one);
  fe other = sub(sub(zero, w), a);
  cmov(w, other, not_square);
  to_bytes(u, w);

  tesk_crypto::wipe(bytes, sizeof bytes);
  tesk_crypto::wipe(chi_plus_one, sizeof chi_plus_one);
  fe *temps[] = {&r, &r2, &d, &w, &gx, &chi, &other};
  for (fe *t : temps) tesk_crypto::wipe(t, sizeof *t);
}

void map_field_element(uint8_t u[32], const uint8_t value[32]) {
  uint8_t v[32], neg[32];
  fe x = from_bytes(value);  // bit 255 dropped
  to_bytes(v, x);            // reduced below p
  fe n = sub(fe_small(0), x);
  to_bytes(neg, n);
  // Bit 254 set: take p - v, whose top two bits are clear and whose square is the same.
  uint8_t high = uint8_t(0 - ((v[31] >> 6) & 1));
  for (int i = 0; i < 32; ++i) v[i] ^= high & (v[i] ^ neg[i]);
  map(u, v);
  tesk_crypto::wipe(v, sizeof v);
  tesk_crypto::wipe(neg, sizeof neg);
  tesk_crypto::wipe(&x, sizeof x);
  tesk_crypto::wipe(&n, sizeof n);
}

}  // namespace tesk_elligator
