// Clipboard chunks and acknowledgements from either peer.
#include "protocol_roundtrip.h"

using namespace zz_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pkt, size_t len) {
  std::vector<uint8_t> out = out_buffer(len);
  tesk_header h{};
  tesk_clip_chunk chunk;
  const uint8_t *data = nullptr;
  size_t data_len = 0;
  if (tesk_decode_clipboard(pkt, len, &chunk, &data, &data_len) == 0) {
    // The data span must end exactly at the packet's end.
    if (data + data_len != pkt + len) abort();
    // A decoded chunk must keep its limits: total within 1..TESK_CLIP_MAX_TOTAL, offset at most
    // total, and data fitting in the remainder.
    if (chunk.total < 1 || chunk.total > TESK_CLIP_MAX_TOTAL || chunk.offset > chunk.total ||
        data_len > chunk.total - chunk.offset)
      abort();
    h = header_of(pkt, len);
    // Re-encoding with the packet's own header must give exactly len bytes, which are then
    // compared with the input by expect_prefix.
    size_t n = tesk_encode_clipboard(out.data(), out.size(), &h, &chunk, data, data_len);
    if (n != len) abort();
    expect_prefix(pkt, len, out.data(), n);
  }
  tesk_clip_ack ack;
  // The same bytes are also tried as an ack; a range count above TESK_MAX_CLIP_RANGES aborts.
  if (tesk_decode_clipboard_ack(pkt, len, &ack) == 0) {
    if (ack.range_count > TESK_MAX_CLIP_RANGES) abort();
    h = header_of(pkt, len);
    expect_prefix(pkt, len, out.data(), tesk_encode_clipboard_ack(out.data(), out.size(), &h, &ack));
  }
  return 0;
}
