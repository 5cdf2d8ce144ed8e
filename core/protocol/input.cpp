// Viewer input packets: INPUT (relative events, reliable through sequence
// numbers) and MOUSE_ABS (absolute positions).
#include "core/protocol/codec.h"

using namespace tesk_codec_detail;
using namespace tesk_wire;

size_t tesk_encode_input(uint8_t *out, size_t cap, const tesk_header *hdr, uint32_t first_seq,
                         const tesk_input_event *events, size_t count) {
  if (count > TESK_MAX_INPUT_EVENTS || (count && !events)) return 0;
  size_t size = TESK_INPUT_MIN_SIZE + TESK_INPUT_EVENT_SIZE * count;
  uint8_t *p = begin_packet(out, cap, hdr, TESK_PKT_INPUT, size);
  if (!p) return 0;
  put_u32(p + 8, first_seq);
  p[12] = uint8_t(count);
  uint8_t *e = p + TESK_INPUT_MIN_SIZE;
  for (size_t i = 0; i < count; ++i, e += TESK_INPUT_EVENT_SIZE) {
    e[0] = events[i].kind;
    e[1] = events[i].down;
    put_u16(e + 2, events[i].code);
    put_u32(e + 4, uint32_t(events[i].a));
    put_u32(e + 8, uint32_t(events[i].b));
  }
  return size;
}

int tesk_decode_input(const uint8_t *pkt, size_t len, uint32_t *first_seq,
                      tesk_input_event *events, size_t *count) {
  if (!first_seq || !events || !count || !packet_ok(pkt, len, TESK_PKT_INPUT, TESK_INPUT_MIN_SIZE))
    return -1;
  size_t n = pkt[12];
  if (n > TESK_MAX_INPUT_EVENTS || len < TESK_INPUT_MIN_SIZE + TESK_INPUT_EVENT_SIZE * n) return -1;
  *first_seq = get_u32(pkt + 8);
  const uint8_t *e = pkt + TESK_INPUT_MIN_SIZE;
  for (size_t i = 0; i < n; ++i, e += TESK_INPUT_EVENT_SIZE) {
    events[i].kind = e[0];
    events[i].down = e[1];
    events[i].code = get_u16(e + 2);
    events[i].a = int32_t(get_u32(e + 4));
    events[i].b = int32_t(get_u32(e + 8));
  }
  *count = n;
  return 0;
}

size_t tesk_encode_mouse_abs(uint8_t *out, size_t cap, const tesk_header *hdr, uint32_t seq,
                             uint16_t x, uint16_t y) {
  uint8_t *p = begin_packet(out, cap, hdr, TESK_PKT_MOUSE_ABS, TESK_MOUSE_ABS_SIZE);
  if (!p) return 0;
  put_u32(p + 8, seq);
  put_u16(p + 12, x);
  put_u16(p + 14, y);
  return TESK_MOUSE_ABS_SIZE;
}

int tesk_decode_mouse_abs(const uint8_t *pkt, size_t len, uint32_t *seq, uint16_t *x,
                          uint16_t *y) {
  if (!seq || !x || !y || !packet_ok(pkt, len, TESK_PKT_MOUSE_ABS, TESK_MOUSE_ABS_SIZE)) return -1;
  *seq = get_u32(pkt + 8);
  *x = get_u16(pkt + 12);
  *y = get_u16(pkt + 14);
  return 0;
}
