// Shared by the fuzz targets: a reader that turns the input into fields, and
// fixed key pairs for the two ends of a handshake.
#pragma once

#include <tesk.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zz_fuzz {

// Reads the input front to back; once it is used up every byte reads as 0.
struct Input {
  const uint8_t *p;
  size_t n;
  uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() { return uint16_t(byte() | (byte() << 8)); }
  uint32_t u32() { return byte() | (byte() << 8) | (byte() << 16) | (uint32_t(byte()) << 24); }
  uint64_t u64() { return u32() | (uint64_t(u32()) << 32); }
  // The next up to `want` bytes as a span (shorter at the end of the input).
  const uint8_t *take(size_t want, size_t *got) {
    const uint8_t *at = p;
    *got = want < n ? want : n;
    p += *got;
    n -= *got;
    return at;
  }
};

// The key pair whose secret is 32 bytes of fill.
inline tesk_keypair key_from(uint8_t fill) {
  uint8_t secret[32];
  memset(secret, fill, sizeof secret);
  tesk_keypair k;
  tesk_keypair_from_secret(&k, secret);
  return k;
}

}  // namespace zz_fuzz
