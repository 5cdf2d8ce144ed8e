// Address literals as this library reads them (leading zeros in dotted parts
// allowed, no zone suffix). Internal to core/; both take a pointer and a length.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tesk_addr {

// Exactly four dotted decimal parts 0..255 of one to three digits. 0, or -1.
int parse_v4(const char *s, size_t n, uint8_t out[4]);
// Hex groups with at most one "::" and an optional dotted tail. 0, or -1.
int parse_v6(const char *s, size_t n, uint8_t out[16]);

}  // namespace tesk_addr
