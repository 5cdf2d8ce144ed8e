// LAN discovery: the broadcast DISCOVER and the host's DISCOVER_REPLY. Both
// travel plain.
#include "core/protocol/codec.h"

using namespace tesk_codec_detail;
using namespace tesk_wire;

size_t tesk_encode_discover(uint8_t *out, size_t cap, const tesk_header *hdr, uint32_t nonce) {
  uint8_t *p = begin_packet(out, cap, hdr, TESK_PKT_DISCOVER, TESK_DISCOVER_SIZE);
  if (!p) return 0;
  put_u32(p + 8, nonce);
  return TESK_DISCOVER_SIZE;
}

int tesk_decode_discover(const uint8_t *pkt, size_t len, uint32_t *nonce) {
  if (!nonce || !packet_ok(pkt, len, TESK_PKT_DISCOVER, TESK_DISCOVER_SIZE)) return -1;
  *nonce = get_u32(pkt + 8);
  return 0;
}

size_t tesk_encode_discover_reply(uint8_t *out, size_t cap, const tesk_header *hdr,
                                  const tesk_discover_reply *reply) {
  if (!reply) return 0;
  uint8_t n = wire_name_len(reply->name_len);
  size_t size = TESK_DISCOVER_REPLY_MIN_SIZE + n;
  uint8_t *p = begin_packet(out, cap, hdr, TESK_PKT_DISCOVER_REPLY, size);
  if (!p) return 0;
  put_u32(p + 8, reply->nonce);
  put_u32(p + 12, reply->host_id);
  put_u16(p + 16, reply->port);
  put_u16(p + 18, reply->width);
  put_u16(p + 20, reply->height);
  p[22] = reply->in_use;
  p[23] = n;
  std::memcpy(p + 24, reply->name, n);
  return size;
}

int tesk_decode_discover_reply(const uint8_t *pkt, size_t len, tesk_discover_reply *reply) {
  if (!reply || !packet_ok(pkt, len, TESK_PKT_DISCOVER_REPLY, TESK_DISCOVER_REPLY_MIN_SIZE))
    return -1;
  if (!read_name(pkt, len, 23, &reply->name_len, reply->name)) return -1;
  reply->nonce = get_u32(pkt + 8);
  reply->host_id = get_u32(pkt + 12);
  reply->port = get_u16(pkt + 16);
  reply->width = get_u16(pkt + 18);
  reply->height = get_u16(pkt + 20);
  reply->in_use = pkt[22];
  return 0;
}
