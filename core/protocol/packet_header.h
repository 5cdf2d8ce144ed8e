// The 8-byte header every packet starts with: magic, version, type, flags and
// the session id. The one writer and the one checker. Internal to core/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/protocol/layout.h"
#include "core/protocol/wire.h"
#include "tesk/protocol.h"

namespace tesk_wire {

// Magic and version, then these fields.
using HeaderFields = tesk_layout::Layout<tesk_layout::Field<&tesk_header::type>, tesk_layout::Field<&tesk_header::flags>,
                                         tesk_layout::Field<&tesk_header::session>>;
constexpr size_t kHeaderFieldsAt = 2;
static_assert(kHeaderFieldsAt + HeaderFields::min_size == TESK_HEADER_SIZE);

inline void put_header(uint8_t *out, uint8_t version, uint8_t type, uint8_t flags, uint32_t session) {
  out[0] = TESK_MAGIC;
  out[1] = version;
  HeaderFields::put(out + kHeaderFieldsAt, tesk_header{type, flags, session});
}

// The fields of a header check_header has accepted.
inline tesk_header header_fields(const uint8_t *pkt) {
  tesk_header h;
  HeaderFields::get(pkt + kHeaderFieldsAt, pkt + TESK_HEADER_SIZE, h);
  return h;
}

constexpr int kAnyType = -1;
// What a header must hold beyond magic, version and type.
enum : unsigned {
  kHeaderAny = 0,
  kHeaderNoFlags = 1,    // flags byte zero
  kHeaderNoSession = 2,  // session id zero
};

// True when pkt holds the 8 header bytes with the magic and version, the given
// type (any with kAnyType) and the rules asked for.
inline bool check_header(const uint8_t *pkt, size_t len, uint8_t version, int type = kAnyType,
                         unsigned rules = kHeaderAny) {
  if (!pkt || len < TESK_HEADER_SIZE || pkt[0] != TESK_MAGIC || pkt[1] != version) return false;
  const tesk_header h = header_fields(pkt);
  if (type != kAnyType && h.type != uint8_t(type)) return false;
  if ((rules & kHeaderNoFlags) && h.flags != 0) return false;
  if ((rules & kHeaderNoSession) && h.session != 0) return false;
  return true;
}

}  // namespace tesk_wire
