// Video shards, cursor and audio packets as a host could send them.
#include "protocol_roundtrip.h"

using namespace zz_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pkt, size_t len) {
  std::vector<uint8_t> out = out_buffer(len);
  const uint8_t *data = nullptr;
  size_t data_len = 0;
  tesk_header h{};

  tesk_shard_header shard;
  if (tesk_decode_video_shard(pkt, len, &shard, &data, &data_len) == 0) {
    // The payload must be the packet's tail, ending exactly at the input's last byte.
    if (data + data_len != pkt + len) abort();
    h = header_of(pkt, len);
    size_t n = tesk_encode_video_shard(out.data(), out.size(), &h, &shard, data, data_len);
    // Packets with a payload must re-encode to exactly the input's length. expect_prefix alone
    // would also accept up to 4 extra zero bytes.
    if (n != len) abort();
    expect_prefix(pkt, len, out.data(), n);
  }
  tesk_cursor_pos pos;
  if (tesk_decode_cursor_pos(pkt, len, &pos) == 0) {
    h = header_of(pkt, len);
    expect_prefix(pkt, len, out.data(), tesk_encode_cursor_pos(out.data(), out.size(), &h, &pos));
  }
  tesk_cursor_shape shape;
  if (tesk_decode_cursor_shape(pkt, len, &shape, &data, &data_len) == 0) {
    if (data + data_len != pkt + len) abort();
    // The whole shape must be width × height × 4 bytes. Multiplying in 64 bits keeps the product
    // from wrapping.
    if (uint64_t(shape.width) * shape.height * 4 != shape.total) abort();
    // The chunk must lie inside the whole shape. Subtracting offset from total avoids overflowing
    // offset + data_len. For example, total 1024 with offset 1000 allows at most 24 bytes.
    if (shape.offset > shape.total || data_len > shape.total - shape.offset) abort();
    h = header_of(pkt, len);
    size_t n = tesk_encode_cursor_shape(out.data(), out.size(), &h, &shape, data, data_len);
    if (n != len) abort();
    expect_prefix(pkt, len, out.data(), n);
  }
  tesk_audio audio;
  if (tesk_decode_audio(pkt, len, &audio, &data, &data_len) == 0) {
    if (data + data_len != pkt + len) abort();
    h = header_of(pkt, len);
    size_t n = tesk_encode_audio(out.data(), out.size(), &h, &audio, data, data_len);
    if (n != len) abort();
    expect_prefix(pkt, len, out.data(), n);
  }
  return 0;
}
