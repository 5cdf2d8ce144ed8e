// Clipboard transfer packets: CLIPBOARD chunks and their CLIPBOARD_ACK.
#include "core/protocol/codec.h"

using namespace tesk_codec_detail;

namespace {

using C = tesk_clip_chunk;
using Chunk = Layout<Field<&C::item>, Field<&C::kind>, Field<&C::total>, Field<&C::offset>>;
// The CLIPBOARD fields end where the chunk data begins.
static_assert(packet_size<Chunk> == TESK_CLIPBOARD_HEADER_SIZE);

using R = tesk_clip_range;
using Range = Layout<Field<&R::offset>, Field<&R::length>>;
using K = tesk_clip_ack;
using Ack = Layout<Field<&K::item>, Field<&K::status>, List<&K::range_count, &K::ranges, AsWire<Range>>>;
static_assert(packet_size<Ack> == TESK_CLIPBOARD_ACK_MIN_SIZE);

// A chunk lies inside an item of 1..16 MiB bytes.
bool chunk_fits(uint32_t total, uint32_t offset, size_t n) {
  // offset <= total is tested before total - offset, so the subtraction cannot wrap. With total
  // 100 and offset 90, 10 bytes fit and 11 do not; an empty chunk at offset 100 passes.
  return total >= 1 && total <= TESK_CLIP_MAX_TOTAL && offset <= total && n <= total - offset;
}

}  // namespace

size_t tesk_encode_clipboard(uint8_t *out, size_t cap, const tesk_header *hdr,
                             const tesk_clip_chunk *chunk, const uint8_t *data, size_t data_len) {
  if (!chunk || !data_args_ok(data, data_len, cap) ||
      !chunk_fits(chunk->total, chunk->offset, data_len))
    return 0;
  // The data follows the fields unchanged.
  return put_packet<Chunk>(out, cap, hdr, TESK_PKT_CLIPBOARD, *chunk, data, data_len);
}

int tesk_decode_clipboard(const uint8_t *pkt, size_t len, tesk_clip_chunk *chunk,
                          const uint8_t **data, size_t *data_len) {
  if (!chunk || !data || !data_len) return -1;
  tesk_clip_chunk c;
  // Reading into a local copy means *chunk, *data and *data_len change only on success.
  const uint8_t *rest = get_packet<Chunk>(pkt, len, TESK_PKT_CLIPBOARD, c);
  if (!rest) return -1;
  // The chunk data is every byte after the fields, and *data points into pkt.
  const size_t n = size_t(pkt + len - rest);
  if (!chunk_fits(c.total, c.offset, n)) return -1;
  *chunk = c;
  *data = rest;
  *data_len = n;
  return 0;
}

size_t tesk_encode_clipboard_ack(uint8_t *out, size_t cap, const tesk_header *hdr,
                                 const tesk_clip_ack *ack) {
  // An ack whose range_count exceeds the ranges array fails fits() and encodes to 0 bytes.
  return ack ? put_packet<Ack>(out, cap, hdr, TESK_PKT_CLIPBOARD_ACK, *ack) : 0;
}

int tesk_decode_clipboard_ack(const uint8_t *pkt, size_t len, tesk_clip_ack *ack) {
  // A range_count above the array's length is refused. On failure, *ack may be partly written.
  return ack && get_packet<Ack>(pkt, len, TESK_PKT_CLIPBOARD_ACK, *ack) ? 0 : -1;
}
