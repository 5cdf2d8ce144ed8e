// LAN discovery packets arrive unauthenticated from anyone on the network.
#include <cstring>

#include "protocol_roundtrip.h"

using namespace zz_fuzz;

// One input is tried as both discovery packet kinds. Each kind its decoder accepts must re-encode,
// with the packet's own header, to bytes matching the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pkt, size_t len) {
  std::vector<uint8_t> out = out_buffer(len);
  tesk_header h{};
  uint32_t nonce = 0;
  if (tesk_decode_discover(pkt, len, &nonce) == 0) {
    h = header_of(pkt, len);
    expect_prefix(pkt, len, out.data(), tesk_encode_discover(out.data(), out.size(), &h, nonce));
  }
  tesk_discover_reply reply;
  if (tesk_decode_discover_reply(pkt, len, &reply) == 0) {
    // The decoded name must fit TESK_MAX_NAME_LEN and must end in a NUL exactly at name_len.
    if (reply.name_len > TESK_MAX_NAME_LEN || reply.name[reply.name_len] != '\0') abort();
    h = header_of(pkt, len);
    expect_prefix(pkt, len, out.data(),
                  tesk_encode_discover_reply(out.data(), out.size(), &h, &reply));
  }
  return 0;
}
