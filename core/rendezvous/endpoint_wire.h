// The 19-byte wire form of an endpoint in relay-server messages. Internal to core/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tesk/endpoint.h"

namespace tesk_rv {

// Writes 19 bytes; a family other than 4 or 6 is written as all zeros.
void put_endpoint(uint8_t *p, const tesk_rv_endpoint &ep);
// Reads 19 bytes: 0, or -1 for a family other than 0, 4 and 6.
int get_endpoint(const uint8_t *p, tesk_rv_endpoint *ep);
// The keyed 16-byte code over data.
void mac(uint8_t out[16], const uint8_t net_key[32], const uint8_t *data, size_t len);
// Checks a plain header of one of the accepted types: 0, or -1.
int check_header(const uint8_t *pkt, size_t len);

}  // namespace tesk_rv
