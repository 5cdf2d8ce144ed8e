// What the relay-message and web-fragment codecs share: the 19-byte wire form
// of an endpoint, the message code and the first checks. Internal to core/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/protocol/layout.h"
#include "tesk/endpoint.h"
#include "tesk/rendezvous.h"

namespace tesk_rv {

// Writes 19 bytes; a family other than 4 or 6 is written as all zeros.
void put_endpoint(uint8_t *p, const tesk_rv_endpoint &ep);
// Reads 19 bytes: 0, or -1 for a family other than 0, 4 and 6.
int get_endpoint(const uint8_t *p, tesk_rv_endpoint *ep);
// Appends the 16-byte message code over out[0..len) when net_key is given (the
// caller leaves room): the message's full length.
size_t close_message(uint8_t *out, size_t len, const uint8_t *net_key);
// The first checks of every decoder: a plain header with no flags, and with a
// net key the message code at the end, which *body_len then leaves out.
// 0; -1 malformed; -2 wrong code.
int open_message(const uint8_t *pkt, size_t len, const uint8_t *net_key, size_t *body_len);

}  // namespace tesk_rv

// An endpoint as a field of a message layout.
template <>
struct tesk_layout::Wire<tesk_rv_endpoint> {
  static constexpr size_t size = TESK_RV_ENDPOINT_WIRE;
  static void put(uint8_t *p, const tesk_rv_endpoint &ep) { tesk_rv::put_endpoint(p, ep); }
  static bool get(const uint8_t *p, tesk_rv_endpoint &ep) { return tesk_rv::get_endpoint(p, &ep) == 0; }
};
