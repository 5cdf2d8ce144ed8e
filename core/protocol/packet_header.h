// The 8-byte header every packet starts with: magic, version, type, flags and
// the session id. The one writer and the one checker. Internal to core/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/protocol/wire.h"
#include "tesk/protocol.h"

namespace tesk_wire {

inline void put_header(uint8_t *out, uint8_t version, uint8_t type, uint8_t flags, uint32_t session) {
  out[0] = TESK_MAGIC;
  out[1] = version;
  out[2] = type;
  out[3] = flags;
  put_u32(out + 4, session);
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
  if (type != kAnyType && pkt[2] != uint8_t(type)) return false;
  if ((rules & kHeaderNoFlags) && pkt[3] != 0) return false;
  if ((rules & kHeaderNoSession) && get_u32(pkt + 4) != 0) return false;
  return true;
}

}  // namespace tesk_wire
