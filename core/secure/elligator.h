// The Elligator 2 map to a Curve25519 u-coordinate, in constant time: no
// branch or memory index depends on the input. Internal to core/.
#pragma once

#include <cstdint>

namespace tesk_elligator {

// The map of a 32-byte little-endian representative whose two top bits are
// ignored: w = -A / (1 + 2 r^2); u = w when w^3 + A w^2 + w is a square, else
// -w - A. u is written fully reduced, little-endian.
void map(uint8_t u[32], const uint8_t representative[32]);

// The map of a 255-bit value (bit 255 ignored): the value is reduced modulo
// p = 2^255 - 19 and replaced by p - value when bit 254 is set, which keeps
// r^2 and so the point; then map() above.
void map_field_element(uint8_t u[32], const uint8_t value[32]);

}  // namespace tesk_elligator
