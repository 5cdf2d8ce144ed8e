// The 8-byte header on its own, and the packets that carry one u32 after it.
#include "core/protocol/codec.h"

using namespace tesk_codec_detail;
using namespace tesk_wire;

size_t tesk_encode_header(uint8_t *out, size_t cap, const tesk_header *hdr) {
  if (!hdr || !begin_packet(out, cap, hdr, hdr->type, TESK_HEADER_SIZE)) return 0;
  return TESK_HEADER_SIZE;
}

int tesk_decode_header(const uint8_t *pkt, size_t len, tesk_header *hdr) {
  if (!hdr || !check_header(pkt, len, TESK_VERSION_PLAIN)) return -1;
  hdr->type = pkt[2];
  hdr->flags = pkt[3];
  hdr->session = get_u32(pkt + 4);
  return 0;
}

static bool is_u32_packet_type(uint8_t type) {
  return type == TESK_PKT_BITRATE_REQUEST || type == TESK_PKT_CURSOR_SHAPE_REQUEST ||
         type == TESK_PKT_INPUT_ACK;
}

size_t tesk_encode_u32_packet(uint8_t *out, size_t cap, const tesk_header *hdr, uint32_t value) {
  if (!hdr || !is_u32_packet_type(hdr->type)) return 0;
  uint8_t *p = begin_packet(out, cap, hdr, hdr->type, TESK_U32_PACKET_SIZE);
  if (!p) return 0;
  put_u32(p + 8, value);
  return TESK_U32_PACKET_SIZE;
}

int tesk_decode_u32_packet(const uint8_t *pkt, size_t len, uint32_t *value) {
  if (!pkt || !value || len < TESK_U32_PACKET_SIZE || !is_u32_packet_type(pkt[2]) ||
      !packet_ok(pkt, len, pkt[2], TESK_U32_PACKET_SIZE))
    return -1;
  *value = get_u32(pkt + 8);
  return 0;
}
