// The relay-message endpoint wire form, message code and header check.
#include "core/rendezvous/endpoint_wire.h"

#include <cstring>

#include "core/secure/crypto.h"
#include "tesk/protocol.h"
#include "core/protocol/wire.h"

namespace tesk_rv {

void put_endpoint(uint8_t *p, const tesk_rv_endpoint &ep) {
  memset(p, 0, 19);
  if (ep.family != 4 && ep.family != 6) return;
  p[0] = ep.family;
  tesk_wire::put_u16(p + 1, ep.port);
  memcpy(p + 3, ep.addr, ep.family == 4 ? 4 : 16);
}

int get_endpoint(const uint8_t *p, tesk_rv_endpoint *ep) {
  memset(ep, 0, sizeof *ep);
  uint8_t family = p[0];
  if (family != 0 && family != 4 && family != 6) return -1;
  if (family == 0) return 0;  // empty, whatever the other bytes hold
  ep->family = family;
  ep->port = tesk_wire::get_u16(p + 1);
  memcpy(ep->addr, p + 3, family == 4 ? 4 : 16);
  return 0;
}

void mac(uint8_t out[16], const uint8_t net_key[32], const uint8_t *data, size_t len) {
  tesk_crypto::blake2b(out, 16, data, len, net_key, 32);
}

int check_header(const uint8_t *pkt, size_t len) {
  if (len < TESK_HEADER_SIZE || pkt[0] != TESK_MAGIC || pkt[1] != TESK_VERSION_PLAIN || pkt[3] != 0) return -1;
  return 0;
}

}  // namespace tesk_rv
