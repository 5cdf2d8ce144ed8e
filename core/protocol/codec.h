// Shared steps of the plain packet codecs. Internal to core/.
#pragma once

#include <cstring>

#include "tesk/protocol.h"
#include "core/protocol/packet_header.h"
#include "core/protocol/wire.h"

namespace tesk_codec_detail {

// Writes the plain header of a packet of `size` bytes and returns out, or
// nullptr (writing nothing) when out or hdr is missing or cap is too small.
inline uint8_t *begin_packet(uint8_t *out, size_t cap, const tesk_header *hdr, uint8_t type,
                             size_t size) {
  if (!out || !hdr || cap < size) return nullptr;
  tesk_wire::put_header(out, TESK_VERSION_PLAIN, type, hdr->flags, hdr->session);
  return out;
}

// The checks every decoder makes before it reads a field: packet present, at
// least min_len bytes, magic, plain version and the expected type.
inline bool packet_ok(const uint8_t *pkt, size_t len, uint8_t type, size_t min_len) {
  return len >= min_len && tesk_wire::check_header(pkt, len, TESK_VERSION_PLAIN, type);
}

// For encoders that append caller data after a fixed part: data without a
// pointer, or more data than the buffer could ever hold, is refused before the
// size check, so that fixed part + data_len cannot wrap.
inline bool data_args_ok(const uint8_t *data, size_t data_len, size_t cap) {
  return (data || data_len == 0) && data_len <= cap;
}

// Name fields travel as a length byte and that many bytes, without terminator.
inline uint8_t wire_name_len(uint8_t name_len) {
  return name_len > TESK_MAX_NAME_LEN ? uint8_t(TESK_MAX_NAME_LEN) : name_len;
}

// Reads a length byte at len_at and the name that starts right after it.
// Refuses a length above 63 or a name that runs past the packet.
inline bool read_name(const uint8_t *pkt, size_t len, size_t len_at, uint8_t *name_len,
                      char (&name)[64]) {
  if (len_at >= len) return false;
  uint8_t n = pkt[len_at];
  if (n > TESK_MAX_NAME_LEN || len - (len_at + 1) < n) return false;
  std::memcpy(name, pkt + len_at + 1, n);
  name[n] = '\0';
  *name_len = n;
  return true;
}

}  // namespace tesk_codec_detail
