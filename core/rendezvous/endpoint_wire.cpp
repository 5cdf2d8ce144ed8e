// The relay-message endpoint wire form, message code and header check.
#include "core/rendezvous/endpoint_wire.h"
#include "core/protocol/packet_header.h"

#include <cstring>

#include "core/secure/crypto.h"
#include "tesk/protocol.h"
#include "tesk/rendezvous.h"
#include "core/protocol/wire.h"

namespace tesk_rv {

void put_endpoint(uint8_t *p, const tesk_rv_endpoint &ep) {
  // All 19 bytes are zeroed first, so an IPv4 address leaves the 12 unused address bytes zero and
  // an unknown family writes an empty endpoint.
  memset(p, 0, 19);
  if (ep.family != 4 && ep.family != 6) return;
  p[0] = ep.family;
  // The family is at byte 0 and the port is little-endian at bytes 1 and 2. The address starts at
  // byte 3, using 4 or 16 bytes.
  tesk_wire::put_u16(p + 1, ep.port);
  memcpy(p + 3, ep.addr, ep.family == 4 ? 4 : 16);
}

int get_endpoint(const uint8_t *p, tesk_rv_endpoint *ep) {
  memset(ep, 0, sizeof *ep);
  uint8_t family = p[0];
  if (family != 0 && family != 4 && family != 6) return -1;
  // ep was zeroed above, so an empty endpoint reads back with family 0.
  if (family == 0) return 0;  // empty, whatever the other bytes hold
  ep->family = family;
  ep->port = tesk_wire::get_u16(p + 1);
  memcpy(ep->addr, p + 3, family == 4 ? 4 : 16);
  return 0;
}

size_t close_message(uint8_t *out, size_t len, const uint8_t *net_key) {
  // Without a net key nothing is appended and the length is unchanged.
  if (!net_key) return len;
  // The code is a keyed hash over the whole message, header included, written right after it.
  tesk_crypto::blake2b(out + len, TESK_RV_MAC_SIZE, out, len, net_key, 32);
  return len + TESK_RV_MAC_SIZE;
}

int open_message(const uint8_t *pkt, size_t len, const uint8_t *net_key, size_t *body_len) {
  *body_len = 0;
  // Any packet type is allowed here, but the flags byte must be zero.
  if (!tesk_wire::check_header(pkt, len, TESK_VERSION_PLAIN, tesk_wire::kAnyType, tesk_wire::kHeaderNoFlags))
    return -1;
  if (net_key) {
    // A packet too short to hold both the header and a code is malformed, not a wrong code.
    if (len < TESK_HEADER_SIZE + TESK_RV_MAC_SIZE) return -1;
    len -= TESK_RV_MAC_SIZE;
    uint8_t code[TESK_RV_MAC_SIZE];
    tesk_crypto::blake2b(code, sizeof code, pkt, len, net_key, 32);
    if (tesk_crypto::verify16(code, pkt + len) != 0) return -2;
  }
  *body_len = len;
  return 0;
}

}  // namespace tesk_rv
