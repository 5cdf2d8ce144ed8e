// Shared by the packet codec fuzz targets: after a decoder accepts an input,
// the header decoder must accept it too, and encoding the decoded values again
// must give back the input's bytes (bytes past the input read as 0, which is
// how short HELLO and HELLO_ACK packets decode).
#pragma once

#include <tesk.h>

#include <cstdlib>
#include <vector>

namespace zz_fuzz {

inline tesk_header header_of(const uint8_t *pkt, size_t len) {
  tesk_header h{};
  if (tesk_decode_header(pkt, len, &h) != 0) abort();
  return h;
}

inline void expect_prefix(const uint8_t *pkt, size_t len, const uint8_t *out, size_t n) {
  if (n < TESK_HEADER_SIZE || n > len + 4) abort();
  for (size_t i = 0; i < n; ++i)
    if (out[i] != (i < len ? pkt[i] : 0)) abort();
}

// Room for any packet these targets re-encode.
inline std::vector<uint8_t> out_buffer(size_t len) { return std::vector<uint8_t>(len + 64); }

}  // namespace zz_fuzz
