// Host-to-viewer media packets: VIDEO_SHARD, CURSOR_POS, CURSOR_SHAPE and AUDIO.
#include "core/protocol/codec.h"

using namespace tesk_codec_detail;
using namespace tesk_wire;

size_t tesk_encode_video_shard(uint8_t *out, size_t cap, const tesk_header *hdr,
                               const tesk_shard_header *shard, const uint8_t *payload,
                               size_t payload_len) {
  if (!shard || !data_args_ok(payload, payload_len, cap)) return 0;
  size_t size = TESK_SHARD_HEADER_SIZE + payload_len;
  uint8_t *p = begin_packet(out, cap, hdr, TESK_PKT_VIDEO_SHARD, size);
  if (!p) return 0;
  put_u32(p + 8, shard->frame_number);
  put_u16(p + 12, shard->block_index);
  put_u16(p + 14, shard->block_count);
  p[16] = shard->shard_index;
  p[17] = shard->data_shards;
  p[18] = shard->repair_shards;
  p[19] = shard->frame_flags;
  put_u16(p + 20, shard->payload_size);
  put_u32(p + 22, shard->frame_size);
  put_u32(p + 26, shard->block_offset);
  put_u64(p + 30, shard->capture_us);
  put_u32(p + 38, shard->encode_us);
  if (payload_len) std::memcpy(p + TESK_SHARD_HEADER_SIZE, payload, payload_len);
  return size;
}

int tesk_decode_video_shard(const uint8_t *pkt, size_t len, tesk_shard_header *shard,
                            const uint8_t **payload, size_t *payload_len) {
  if (!shard || !payload || !payload_len ||
      !packet_ok(pkt, len, TESK_PKT_VIDEO_SHARD, TESK_SHARD_HEADER_SIZE))
    return -1;
  shard->frame_number = get_u32(pkt + 8);
  shard->block_index = get_u16(pkt + 12);
  shard->block_count = get_u16(pkt + 14);
  shard->shard_index = pkt[16];
  shard->data_shards = pkt[17];
  shard->repair_shards = pkt[18];
  shard->frame_flags = pkt[19];
  shard->payload_size = get_u16(pkt + 20);
  shard->frame_size = get_u32(pkt + 22);
  shard->block_offset = get_u32(pkt + 26);
  shard->capture_us = get_u64(pkt + 30);
  shard->encode_us = get_u32(pkt + 38);
  *payload = pkt + TESK_SHARD_HEADER_SIZE;
  *payload_len = len - TESK_SHARD_HEADER_SIZE;
  return 0;
}

size_t tesk_encode_cursor_pos(uint8_t *out, size_t cap, const tesk_header *hdr,
                              const tesk_cursor_pos *pos) {
  if (!pos) return 0;
  uint8_t *p = begin_packet(out, cap, hdr, TESK_PKT_CURSOR_POS, TESK_CURSOR_POS_SIZE);
  if (!p) return 0;
  put_u16(p + 8, pos->x);
  put_u16(p + 10, pos->y);
  put_u32(p + 12, pos->shape_id);
  return TESK_CURSOR_POS_SIZE;
}

int tesk_decode_cursor_pos(const uint8_t *pkt, size_t len, tesk_cursor_pos *pos) {
  if (!pos || !packet_ok(pkt, len, TESK_PKT_CURSOR_POS, TESK_CURSOR_POS_SIZE)) return -1;
  pos->x = get_u16(pkt + 8);
  pos->y = get_u16(pkt + 10);
  pos->shape_id = get_u32(pkt + 12);
  return 0;
}

size_t tesk_encode_cursor_shape(uint8_t *out, size_t cap, const tesk_header *hdr,
                                const tesk_cursor_shape *shape, const uint8_t *chunk,
                                size_t chunk_len) {
  if (!shape || !data_args_ok(chunk, chunk_len, cap)) return 0;
  size_t size = TESK_CURSOR_SHAPE_HEADER_SIZE + chunk_len;
  uint8_t *p = begin_packet(out, cap, hdr, TESK_PKT_CURSOR_SHAPE, size);
  if (!p) return 0;
  put_u32(p + 8, shape->shape_id);
  put_u16(p + 12, shape->width);
  put_u16(p + 14, shape->height);
  put_u16(p + 16, shape->hot_x);
  put_u16(p + 18, shape->hot_y);
  put_u32(p + 20, shape->total);
  put_u32(p + 24, shape->offset);
  if (chunk_len) std::memcpy(p + TESK_CURSOR_SHAPE_HEADER_SIZE, chunk, chunk_len);
  return size;
}

int tesk_decode_cursor_shape(const uint8_t *pkt, size_t len, tesk_cursor_shape *shape,
                             const uint8_t **chunk, size_t *chunk_len) {
  if (!shape || !chunk || !chunk_len ||
      !packet_ok(pkt, len, TESK_PKT_CURSOR_SHAPE, TESK_CURSOR_SHAPE_HEADER_SIZE))
    return -1;
  uint16_t width = get_u16(pkt + 12), height = get_u16(pkt + 14);
  uint32_t total = get_u32(pkt + 20), offset = get_u32(pkt + 24);
  // 65535 * 65535 * 4 does not fit 32 bits; compare in 64.
  if (uint64_t(width) * height * 4 != total || offset > total) return -1;
  size_t n = len - TESK_CURSOR_SHAPE_HEADER_SIZE;
  if (n > total - offset) return -1;
  shape->shape_id = get_u32(pkt + 8);
  shape->width = width;
  shape->height = height;
  shape->hot_x = get_u16(pkt + 16);
  shape->hot_y = get_u16(pkt + 18);
  shape->total = total;
  shape->offset = offset;
  *chunk = pkt + TESK_CURSOR_SHAPE_HEADER_SIZE;
  *chunk_len = n;
  return 0;
}

size_t tesk_encode_audio(uint8_t *out, size_t cap, const tesk_header *hdr,
                         const tesk_audio *audio, const uint8_t *opus, size_t opus_len) {
  if (!audio || !data_args_ok(opus, opus_len, cap)) return 0;
  size_t size = TESK_AUDIO_HEADER_SIZE + opus_len;
  uint8_t *p = begin_packet(out, cap, hdr, TESK_PKT_AUDIO, size);
  if (!p) return 0;
  put_u32(p + 8, audio->sequence);
  put_u64(p + 12, audio->capture_us);
  if (opus_len) std::memcpy(p + TESK_AUDIO_HEADER_SIZE, opus, opus_len);
  return size;
}

int tesk_decode_audio(const uint8_t *pkt, size_t len, tesk_audio *audio, const uint8_t **opus,
                      size_t *opus_len) {
  if (!audio || !opus || !opus_len ||
      !packet_ok(pkt, len, TESK_PKT_AUDIO, TESK_AUDIO_HEADER_SIZE))
    return -1;
  audio->sequence = get_u32(pkt + 8);
  audio->capture_us = get_u64(pkt + 12);
  *opus = pkt + TESK_AUDIO_HEADER_SIZE;
  *opus_len = len - TESK_AUDIO_HEADER_SIZE;
  return 0;
}
