// Shared steps of the plain packet codecs: a packet is its header, the fields
// of one layout (core/protocol/layout.h) and, for some, caller data after
// them. Internal to core/.
#pragma once

#include <cstring>

#include "tesk/protocol.h"
#include "core/protocol/layout.h"
#include "core/protocol/packet_header.h"
#include "core/protocol/wire.h"

namespace tesk_codec_detail {

using tesk_layout::AsWire;
using tesk_layout::Field;
using tesk_layout::Layout;
using tesk_layout::List;
using tesk_layout::Raw;

// Bytes of a plain packet with layout L and every list empty.
template <class L>
constexpr size_t packet_size = TESK_HEADER_SIZE + L::min_size;

// A name: a length byte and that many bytes, without terminator. A name
// longer than 63 is cut to 63 on the way out and refused on the way in; a
// name read ends with NUL.
template <auto Len, auto Text>
struct Name;
template <class R, uint8_t R::*Len, char (R::*Text)[TESK_MAX_NAME_LEN + 1]>
struct Name<Len, Text> {
  using Record = R;
  static constexpr size_t min_size = 1;
  static constexpr bool fixed = false;
  static bool fits(const R &) { return true; }
  static uint8_t wire_len(const R &r) {
    return r.*Len > TESK_MAX_NAME_LEN ? uint8_t(TESK_MAX_NAME_LEN) : r.*Len;
  }
  static size_t size(const R &r) { return min_size + wire_len(r); }
  static uint8_t *put(uint8_t *p, const R &r) {
    const uint8_t n = wire_len(r);
    *p++ = n;
    std::memcpy(p, r.*Text, n);
    return p + n;
  }
  static const uint8_t *get(const uint8_t *p, const uint8_t *end, R &r) {
    const uint8_t n = *p++;
    if (n > TESK_MAX_NAME_LEN || size_t(end - p) < n) return nullptr;
    std::memcpy(r.*Text, p, n);
    (r.*Text)[n] = '\0';
    r.*Len = n;
    return p + n;
  }
};

// Records of the packets whose fields are loose call arguments.
struct FlagBody {
  uint8_t on;  // exactly 0 or 1 on the wire
};
using FlagLayout = Layout<Field<&FlagBody::on>>;
struct U32Body {
  uint32_t value;
};
using U32Layout = Layout<Field<&U32Body::value>>;

// Writes the plain header of a packet of `size` bytes and returns out, or
// nullptr (writing nothing) when out or hdr is missing or cap is too small.
inline uint8_t *begin_packet(uint8_t *out, size_t cap, const tesk_header *hdr, uint8_t type,
                             size_t size) {
  if (!out || !hdr || cap < size) return nullptr;
  tesk_wire::put_header(out, TESK_VERSION_PLAIN, type, hdr->flags, hdr->session);
  return out;
}

// For encoders that append caller data after the fields: data without a
// pointer, or more data than the buffer could ever hold, is refused before the
// size check, so that fields + data_len cannot wrap.
inline bool data_args_ok(const uint8_t *data, size_t data_len, size_t cap) {
  return (data || data_len == 0) && data_len <= cap;
}

// Writes header, r's fields by layout L and data_len bytes of data: the packet
// size, or 0 (writing nothing) when a field cannot travel, out or hdr is
// missing or cap is too small. Data encoders check data_args_ok first.
template <class L>
size_t put_packet(uint8_t *out, size_t cap, const tesk_header *hdr, uint8_t type,
                  const typename L::Record &r, const uint8_t *data = nullptr, size_t data_len = 0) {
  if (!L::fits(r)) return 0;
  const size_t fields_end = TESK_HEADER_SIZE + L::size(r);
  uint8_t *p = begin_packet(out, cap, hdr, type, fields_end + data_len);
  if (!p) return 0;
  L::put(p + TESK_HEADER_SIZE, r);
  if (data_len) std::memcpy(p + fields_end, data, data_len);
  return fields_end + data_len;
}

// Reads a plain packet of the given type into r by layout L: where the bytes
// after the fields start, or nullptr when the header is wrong, the packet too
// short or a field refused. Bytes past the fields are the caller's.
template <class L>
const uint8_t *get_packet(const uint8_t *pkt, size_t len, uint8_t type, typename L::Record &r) {
  if (!tesk_wire::check_header(pkt, len, TESK_VERSION_PLAIN, type)) return nullptr;
  return L::get(pkt + TESK_HEADER_SIZE, pkt + len, r);
}

// get_packet for packets whose last fields older peers leave out: accepted
// from min_len bytes, what is missing reads as 0.
template <class L>
bool get_short_packet(const uint8_t *pkt, size_t len, uint8_t type, size_t min_len,
                      typename L::Record &r) {
  static_assert(L::fixed, "only fixed layouts are padded");
  if (len >= packet_size<L>) return get_packet<L>(pkt, len, type, r) != nullptr;
  if (len < min_len || !tesk_wire::check_header(pkt, len, TESK_VERSION_PLAIN, type)) return false;
  uint8_t full[packet_size<L>] = {};
  std::memcpy(full, pkt, len);
  return L::get(full + TESK_HEADER_SIZE, full + sizeof full, r) != nullptr;
}

}  // namespace tesk_codec_detail
