// Host-to-viewer media packets: VIDEO_SHARD, CURSOR_POS, CURSOR_SHAPE and AUDIO.
#include "core/protocol/codec.h"

using namespace tesk_codec_detail;

namespace {

using V = tesk_shard_header;
using Shard = Layout<Field<&V::frame_number>, Field<&V::block_index>, Field<&V::block_count>,
                     Field<&V::shard_index>, Field<&V::data_shards>, Field<&V::repair_shards>,
                     Field<&V::frame_flags>, Field<&V::payload_size>, Field<&V::frame_size>,
                     Field<&V::block_offset>, Field<&V::capture_us>, Field<&V::encode_us>>;
// The shard fields plus the packet header fill exactly TESK_SHARD_HEADER_SIZE bytes, and the
// payload follows them.
static_assert(packet_size<Shard> == TESK_SHARD_HEADER_SIZE);

using P = tesk_cursor_pos;
using CursorPos = Layout<Field<&P::x>, Field<&P::y>, Field<&P::shape_id>>;
static_assert(packet_size<CursorPos> == TESK_CURSOR_POS_SIZE);

using C = tesk_cursor_shape;
using CursorShape = Layout<Field<&C::shape_id>, Field<&C::width>, Field<&C::height>, Field<&C::hot_x>,
                           Field<&C::hot_y>, Field<&C::total>, Field<&C::offset>>;
static_assert(packet_size<CursorShape> == TESK_CURSOR_SHAPE_HEADER_SIZE);

using A = tesk_audio;
using Audio = Layout<Field<&A::sequence>, Field<&A::capture_us>>;
static_assert(packet_size<Audio> == TESK_AUDIO_HEADER_SIZE);

}  // namespace

size_t tesk_encode_video_shard(uint8_t *out, size_t cap, const tesk_header *hdr,
                               const tesk_shard_header *shard, const uint8_t *payload,
                               size_t payload_len) {
  // data_args_ok keeps fields plus payload_len from wrapping before put_packet compares the sum
  // with cap.
  if (!shard || !data_args_ok(payload, payload_len, cap)) return 0;
  return put_packet<Shard>(out, cap, hdr, TESK_PKT_VIDEO_SHARD, *shard, payload, payload_len);
}

int tesk_decode_video_shard(const uint8_t *pkt, size_t len, tesk_shard_header *shard,
                            const uint8_t **payload, size_t *payload_len) {
  if (!shard || !payload || !payload_len) return -1;
  // The fields are read straight into *shard, which may be partly written if decoding fails.
  const uint8_t *rest = get_packet<Shard>(pkt, len, TESK_PKT_VIDEO_SHARD, *shard);
  if (!rest) return -1;
  *payload = rest;
  *payload_len = size_t(pkt + len - rest);
  return 0;
}

size_t tesk_encode_cursor_pos(uint8_t *out, size_t cap, const tesk_header *hdr,
                              const tesk_cursor_pos *pos) {
  // The layout is fixed, so the packet is always TESK_CURSOR_POS_SIZE bytes.
  return pos ? put_packet<CursorPos>(out, cap, hdr, TESK_PKT_CURSOR_POS, *pos) : 0;
}

int tesk_decode_cursor_pos(const uint8_t *pkt, size_t len, tesk_cursor_pos *pos) {
  return pos && get_packet<CursorPos>(pkt, len, TESK_PKT_CURSOR_POS, *pos) ? 0 : -1;
}

size_t tesk_encode_cursor_shape(uint8_t *out, size_t cap, const tesk_header *hdr,
                                const tesk_cursor_shape *shape, const uint8_t *chunk,
                                size_t chunk_len) {
  if (!shape || !data_args_ok(chunk, chunk_len, cap)) return 0;
  // The encoder sends the chunk as given. Width, height, total and offset are checked only when
  // decoding.
  return put_packet<CursorShape>(out, cap, hdr, TESK_PKT_CURSOR_SHAPE, *shape, chunk, chunk_len);
}

int tesk_decode_cursor_shape(const uint8_t *pkt, size_t len, tesk_cursor_shape *shape,
                             const uint8_t **chunk, size_t *chunk_len) {
  if (!shape || !chunk || !chunk_len) return -1;
  // Reading into a local copy means *shape, *chunk and *chunk_len change only on success.
  tesk_cursor_shape s;
  const uint8_t *rest = get_packet<CursorShape>(pkt, len, TESK_PKT_CURSOR_SHAPE, s);
  if (!rest) return -1;
  // 65535 * 65535 * 4 does not fit 32 bits; compare in 64.
  if (uint64_t(s.width) * s.height * 4 != s.total || s.offset > s.total) return -1;
  // total must equal width * height * 4 exactly; for example, 16 by 16 gives 1024. Since offset >
  // total was refused, total - offset below cannot wrap.
  const size_t n = size_t(pkt + len - rest);
  // A chunk may not run past total. With total 1024 and offset 1000, at most 24 bytes pass, and an
  // empty chunk at offset == total is accepted.
  if (n > s.total - s.offset) return -1;
  *shape = s;
  *chunk = rest;
  *chunk_len = n;
  return 0;
}

size_t tesk_encode_audio(uint8_t *out, size_t cap, const tesk_header *hdr,
                         const tesk_audio *audio, const uint8_t *opus, size_t opus_len) {
  if (!audio || !data_args_ok(opus, opus_len, cap)) return 0;
  // The Opus bytes follow the fields unchanged.
  return put_packet<Audio>(out, cap, hdr, TESK_PKT_AUDIO, *audio, opus, opus_len);
}

int tesk_decode_audio(const uint8_t *pkt, size_t len, tesk_audio *audio, const uint8_t **opus,
                      size_t *opus_len) {
  if (!audio || !opus || !opus_len) return -1;
  // *audio may be partly written on failure. The Opus data is every byte after the fields and
  // points into pkt.
  const uint8_t *rest = get_packet<Audio>(pkt, len, TESK_PKT_AUDIO, *audio);
  if (!rest) return -1;
  *opus = rest;
  *opus_len = size_t(pkt + len - rest);
  return 0;
}
