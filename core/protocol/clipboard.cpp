// Clipboard transfer packets: CLIPBOARD chunks and their CLIPBOARD_ACK.
#include "core/protocol/codec.h"

using namespace tesk_codec_detail;
using namespace tesk_wire;

// A chunk lies inside an item of 1..16 MiB bytes.
static bool chunk_fits(uint32_t total, uint32_t offset, size_t n) {
  return total >= 1 && total <= TESK_CLIP_MAX_TOTAL && offset <= total && n <= total - offset;
}

size_t tesk_encode_clipboard(uint8_t *out, size_t cap, const tesk_header *hdr,
                             const tesk_clip_chunk *chunk, const uint8_t *data, size_t data_len) {
  if (!chunk || !data_args_ok(data, data_len, cap) ||
      !chunk_fits(chunk->total, chunk->offset, data_len))
    return 0;
  size_t size = TESK_CLIPBOARD_HEADER_SIZE + data_len;
  uint8_t *p = begin_packet(out, cap, hdr, TESK_PKT_CLIPBOARD, size);
  if (!p) return 0;
  put_u32(p + 8, chunk->item);
  p[12] = chunk->kind;
  put_u32(p + 13, chunk->total);
  put_u32(p + 17, chunk->offset);
  if (data_len) std::memcpy(p + TESK_CLIPBOARD_HEADER_SIZE, data, data_len);
  return size;
}

int tesk_decode_clipboard(const uint8_t *pkt, size_t len, tesk_clip_chunk *chunk,
                          const uint8_t **data, size_t *data_len) {
  if (!chunk || !data || !data_len ||
      !packet_ok(pkt, len, TESK_PKT_CLIPBOARD, TESK_CLIPBOARD_HEADER_SIZE))
    return -1;
  uint32_t total = get_u32(pkt + 13), offset = get_u32(pkt + 17);
  size_t n = len - TESK_CLIPBOARD_HEADER_SIZE;
  if (!chunk_fits(total, offset, n)) return -1;
  chunk->item = get_u32(pkt + 8);
  chunk->kind = pkt[12];
  chunk->total = total;
  chunk->offset = offset;
  *data = pkt + TESK_CLIPBOARD_HEADER_SIZE;
  *data_len = n;
  return 0;
}

size_t tesk_encode_clipboard_ack(uint8_t *out, size_t cap, const tesk_header *hdr,
                                 const tesk_clip_ack *ack) {
  if (!ack || ack->range_count > TESK_MAX_CLIP_RANGES) return 0;
  size_t size = TESK_CLIPBOARD_ACK_MIN_SIZE + 8 * size_t(ack->range_count);
  uint8_t *p = begin_packet(out, cap, hdr, TESK_PKT_CLIPBOARD_ACK, size);
  if (!p) return 0;
  put_u32(p + 8, ack->item);
  p[12] = ack->status;
  p[13] = ack->range_count;
  uint8_t *r = p + TESK_CLIPBOARD_ACK_MIN_SIZE;
  for (size_t i = 0; i < ack->range_count; ++i, r += 8) {
    put_u32(r, ack->ranges[i].offset);
    put_u32(r + 4, ack->ranges[i].length);
  }
  return size;
}

int tesk_decode_clipboard_ack(const uint8_t *pkt, size_t len, tesk_clip_ack *ack) {
  if (!ack || !packet_ok(pkt, len, TESK_PKT_CLIPBOARD_ACK, TESK_CLIPBOARD_ACK_MIN_SIZE)) return -1;
  uint8_t k = pkt[13];
  if (k > TESK_MAX_CLIP_RANGES || len < TESK_CLIPBOARD_ACK_MIN_SIZE + 8 * size_t(k)) return -1;
  ack->item = get_u32(pkt + 8);
  ack->status = pkt[12];
  ack->range_count = k;
  const uint8_t *r = pkt + TESK_CLIPBOARD_ACK_MIN_SIZE;
  for (size_t i = 0; i < k; ++i, r += 8) {
    ack->ranges[i].offset = get_u32(r);
    ack->ranges[i].length = get_u32(r + 4);
  }
  return 0;
}
