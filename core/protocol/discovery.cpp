// LAN discovery: the broadcast DISCOVER and the host's DISCOVER_REPLY. Both
// travel plain.
#include "core/protocol/codec.h"

using namespace tesk_codec_detail;

namespace {

// DISCOVER is the header followed by the u32 nonce and nothing else.
static_assert(packet_size<U32Layout> == TESK_DISCOVER_SIZE);

using R = tesk_discover_reply;
using DiscoverReply = Layout<Field<&R::nonce>, Field<&R::host_id>, Field<&R::port>, Field<&R::width>,
                             Field<&R::height>, Field<&R::in_use>, Name<&R::name_len, &R::name>>;
// This minimum assumes an empty name; the name adds its own length after the fixed fields.
static_assert(packet_size<DiscoverReply> == TESK_DISCOVER_REPLY_MIN_SIZE);

}  // namespace

size_t tesk_encode_discover(uint8_t *out, size_t cap, const tesk_header *hdr, uint32_t nonce) {
  return put_packet<U32Layout>(out, cap, hdr, TESK_PKT_DISCOVER, U32Body{nonce});
}

int tesk_decode_discover(const uint8_t *pkt, size_t len, uint32_t *nonce) {
  U32Body body{};
  // The body is local, so *nonce changes only on success.
  if (!nonce || !get_packet<U32Layout>(pkt, len, TESK_PKT_DISCOVER, body)) return -1;
  *nonce = body.value;
  return 0;
}

size_t tesk_encode_discover_reply(uint8_t *out, size_t cap, const tesk_header *hdr,
                                  const tesk_discover_reply *reply) {
  // A name_len over 63 is cut to 63 on the way out, not refused.
  return reply ? put_packet<DiscoverReply>(out, cap, hdr, TESK_PKT_DISCOVER_REPLY, *reply) : 0;
}

int tesk_decode_discover_reply(const uint8_t *pkt, size_t len, tesk_discover_reply *reply) {
  // Unlike encoding, decoding refuses a name over 63 bytes. On failure, *reply may be partly
  // written.
  return reply && get_packet<DiscoverReply>(pkt, len, TESK_PKT_DISCOVER_REPLY, *reply) ? 0 : -1;
}
