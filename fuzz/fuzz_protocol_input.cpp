// Input packets as a viewer could send them to a host.
#include "protocol_roundtrip.h"

using namespace zz_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pkt, size_t len) {
  std::vector<uint8_t> out = out_buffer(len);
  tesk_header h{};
  uint32_t first = 0;
  tesk_input_event events[TESK_MAX_INPUT_EVENTS];
  size_t count = 0;
  // events has room for TESK_MAX_INPUT_EVENTS entries, so a larger count would mean the decoder
  // reported more events than the array can hold.
  if (tesk_decode_input(pkt, len, &first, events, &count) == 0) {
    if (count > TESK_MAX_INPUT_EVENTS) abort();
    h = header_of(pkt, len);
    expect_prefix(pkt, len, out.data(),
                  tesk_encode_input(out.data(), out.size(), &h, first, events, count));
  }
  uint32_t seq = 0;
  uint16_t x = 0, y = 0;
  // The same bytes are also tried as an absolute mouse packet, which seq, x and y alone must
  // rebuild.
  if (tesk_decode_mouse_abs(pkt, len, &seq, &x, &y) == 0) {
    h = header_of(pkt, len);
    expect_prefix(pkt, len, out.data(), tesk_encode_mouse_abs(out.data(), out.size(), &h, seq, x, y));
  }
  return 0;
}
