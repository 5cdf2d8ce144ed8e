// Two-way pairing offer from the viewer (PAIR_BACK) and the host's answer.
#include "core/protocol/codec.h"

using namespace tesk_codec_detail;
using namespace tesk_wire;

size_t tesk_encode_pair_back(uint8_t *out, size_t cap, const tesk_header *hdr,
                             const tesk_pair_back *pb) {
  if (!pb || pb->addr_count > TESK_MAX_PAIR_BACK_ADDRS) return 0;
  size_t c = pb->addr_count;
  uint8_t n = wire_name_len(pb->name_len);
  size_t size = TESK_PAIR_BACK_MIN_SIZE + 4 * c + n;
  uint8_t *p = begin_packet(out, cap, hdr, TESK_PKT_PAIR_BACK, size);
  if (!p) return 0;
  put_u16(p + 8, pb->port);
  p[10] = uint8_t(c);
  // Addresses keep the byte order the record holds them in.
  std::memcpy(p + 11, pb->addrs, 4 * c);
  p[11 + 4 * c] = n;
  std::memcpy(p + 12 + 4 * c, pb->name, n);
  return size;
}

int tesk_decode_pair_back(const uint8_t *pkt, size_t len, tesk_pair_back *pb) {
  if (!pb || !packet_ok(pkt, len, TESK_PKT_PAIR_BACK, TESK_PAIR_BACK_MIN_SIZE)) return -1;
  size_t c = pkt[10];
  if (c > TESK_MAX_PAIR_BACK_ADDRS || len < TESK_PAIR_BACK_MIN_SIZE + 4 * c) return -1;
  if (!read_name(pkt, len, 11 + 4 * c, &pb->name_len, pb->name)) return -1;
  pb->port = get_u16(pkt + 8);
  pb->addr_count = uint8_t(c);
  std::memset(pb->addrs, 0, sizeof pb->addrs);
  std::memcpy(pb->addrs, pkt + 11, 4 * c);
  return 0;
}

size_t tesk_encode_pair_back_ack(uint8_t *out, size_t cap, const tesk_header *hdr, bool accepted) {
  uint8_t *p = begin_packet(out, cap, hdr, TESK_PKT_PAIR_BACK_ACK, TESK_PAIR_BACK_ACK_SIZE);
  if (!p) return 0;
  p[8] = accepted ? 1 : 0;
  return TESK_PAIR_BACK_ACK_SIZE;
}

int tesk_decode_pair_back_ack(const uint8_t *pkt, size_t len, bool *accepted) {
  if (!accepted || !packet_ok(pkt, len, TESK_PKT_PAIR_BACK_ACK, TESK_PAIR_BACK_ACK_SIZE)) return -1;
  *accepted = pkt[8] != 0;
  return 0;
}
