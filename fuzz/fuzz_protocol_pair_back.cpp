// Two-way pairing offers and answers.
#include "protocol_roundtrip.h"

using namespace zz_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pkt, size_t len) {
  std::vector<uint8_t> out = out_buffer(len);
  tesk_header h{};
  tesk_pair_back pb;
  if (tesk_decode_pair_back(pkt, len, &pb) == 0) {
    // The address count and name length must stay within their limits, and the name must end in a
    // NUL at name_len.
    if (pb.addr_count > TESK_MAX_PAIR_BACK_ADDRS || pb.name_len > TESK_MAX_NAME_LEN ||
        pb.name[pb.name_len] != '\0')
      abort();
    h = header_of(pkt, len);
    expect_prefix(pkt, len, out.data(), tesk_encode_pair_back(out.data(), out.size(), &h, &pb));
  }
  bool accepted;
  if (tesk_decode_pair_back_ack(pkt, len, &accepted) == 0) {
    h = header_of(pkt, len);
    size_t n = tesk_encode_pair_back_ack(out.data(), out.size(), &h, accepted);
    // The ack must encode to its fixed size, with byte 8 equal to 1 when the input byte is
    // non-zero and 0 otherwise. Only then is the input byte copied in for the comparison.
    if (n != TESK_PAIR_BACK_ACK_SIZE || out[8] != (pkt[8] != 0)) abort();
    out[8] = pkt[8];  // any non-zero byte means accepted; the encoder writes 1
    expect_prefix(pkt, len, out.data(), n);
  }
  return 0;
}
