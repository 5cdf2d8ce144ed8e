// Conversions between UTF-16 (window texts, file names) and UTF-8 (names,
// log lines, the wire, stored lists), and one random number.
#pragma once

#include <cstdint>
#include <string>

// Ill-formed input (a lone surrogate, a broken UTF-8 sequence) is not refused:
// each bad piece becomes U+FFFD. Embedded NULs are kept; nothing is appended.
std::string to_utf8(const std::u16string &text);
std::u16string to_wide(const std::string &text);

// A 32-bit number from the system random source, or when that fails a mix of
// the monotonic clock and the process id. May be 0.
uint32_t random_u32();
