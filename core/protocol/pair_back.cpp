// Two-way pairing offer from the viewer (PAIR_BACK) and the host's answer.
#include "core/protocol/codec.h"

using namespace tesk_codec_detail;

namespace {

// Addresses keep the byte order the record holds them in.
using B = tesk_pair_back;
using PairBack = Layout<Field<&B::port>, List<&B::addr_count, &B::addrs, Raw<uint32_t>>,
                        Name<&B::name_len, &B::name>>;
// The static_asserts tie this layout to the protocol's size constants, so changing the field list
// without updating the constants fails to compile.
static_assert(packet_size<PairBack> == TESK_PAIR_BACK_MIN_SIZE);
// The record's address array must be exactly as long as the protocol's address limit.
static_assert(sizeof B::addrs / sizeof B::addrs[0] == TESK_MAX_PAIR_BACK_ADDRS);
static_assert(packet_size<FlagLayout> == TESK_PAIR_BACK_ACK_SIZE);

}  // namespace

size_t tesk_encode_pair_back(uint8_t *out, size_t cap, const tesk_header *hdr,
                             const tesk_pair_back *pb) {
  // A null pb writes nothing and returns 0; otherwise the result is whatever put_packet returns.
  return pb ? put_packet<PairBack>(out, cap, hdr, TESK_PKT_PAIR_BACK, *pb) : 0;
}

int tesk_decode_pair_back(const uint8_t *pkt, size_t len, tesk_pair_back *pb) {
  // 0 only when pb is given and the bytes parse as a PAIR_BACK packet; otherwise -1.
  return pb && get_packet<PairBack>(pkt, len, TESK_PKT_PAIR_BACK, *pb) ? 0 : -1;
}

size_t tesk_encode_pair_back_ack(uint8_t *out, size_t cap, const tesk_header *hdr, bool accepted) {
  // The answer body is one flag byte: 1 when accepted, 0 when not.
  return put_packet<FlagLayout>(out, cap, hdr, TESK_PKT_PAIR_BACK_ACK, FlagBody{uint8_t(accepted ? 1 : 0)});
}

int tesk_decode_pair_back_ack(const uint8_t *pkt, size_t len, bool *accepted) {
  FlagBody body{};
  // On failure *accepted is left as it was; on success any nonzero flag byte reads as accepted.
  if (!accepted || !get_packet<FlagLayout>(pkt, len, TESK_PKT_PAIR_BACK_ACK, body)) return -1;
  *accepted = body.on != 0;
  return 0;
}
