// The 8-byte header on its own, and the packets that carry one u32 after it.
#include "core/protocol/codec.h"

using namespace tesk_codec_detail;

static_assert(packet_size<U32Layout> == TESK_U32_PACKET_SIZE);

size_t tesk_encode_header(uint8_t *out, size_t cap, const tesk_header *hdr) {
  // hdr->type is written as given, without any type check. Only the header bytes are produced.
  if (!hdr || !begin_packet(out, cap, hdr, hdr->type, TESK_HEADER_SIZE)) return 0;
  return TESK_HEADER_SIZE;
}

int tesk_decode_header(const uint8_t *pkt, size_t len, tesk_header *hdr) {
  // No type is passed to check_header, so any type under the plain version is accepted.
  if (!hdr || !tesk_wire::check_header(pkt, len, TESK_VERSION_PLAIN)) return -1;
  *hdr = tesk_wire::header_fields(pkt);
  return 0;
}

// Only these three types carry a single u32 body.
static bool is_u32_packet_type(uint8_t type) {
  return type == TESK_PKT_BITRATE_REQUEST || type == TESK_PKT_CURSOR_SHAPE_REQUEST ||
         type == TESK_PKT_INPUT_ACK;
}

size_t tesk_encode_u32_packet(uint8_t *out, size_t cap, const tesk_header *hdr, uint32_t value) {
  if (!hdr || !is_u32_packet_type(hdr->type)) return 0;
  return put_packet<U32Layout>(out, cap, hdr, hdr->type, U32Body{value});
}

int tesk_decode_u32_packet(const uint8_t *pkt, size_t len, uint32_t *value) {
  // The length test comes first, so reading the type byte at pkt[2] stays inside the packet.
  // get_packet then checks the header against that type.
  if (!pkt || !value || len < TESK_U32_PACKET_SIZE || !is_u32_packet_type(pkt[2])) return -1;
  U32Body body{};
  if (!get_packet<U32Layout>(pkt, len, pkt[2], body)) return -1;
  *value = body.value;
  return 0;
}
