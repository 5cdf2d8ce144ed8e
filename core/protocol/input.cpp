// Viewer input packets: INPUT (relative events, reliable through sequence
// numbers) and MOUSE_ABS (absolute positions).
#include "core/protocol/codec.h"

using namespace tesk_codec_detail;

namespace {

// INPUT: the sequence number of the first event and the event count, then the
// events. The events come from the caller's array, so they follow the fields.
struct InputBody {
  uint32_t first_seq;
  // The event count travels in a single byte.
  uint8_t count;
};
using Input = Layout<Field<&InputBody::first_seq>, Field<&InputBody::count>>;
static_assert(packet_size<Input> == TESK_INPUT_MIN_SIZE);

using E = tesk_input_event;
using Event = Layout<Field<&E::kind>, Field<&E::down>, Field<&E::code>, Field<&E::a>, Field<&E::b>>;
// Every event has a fixed size, so the count alone fixes the packet length.
static_assert(Event::min_size == TESK_INPUT_EVENT_SIZE);

struct MouseAbsBody {
  uint32_t seq;
  uint16_t x, y;
};
using MouseAbs = Layout<Field<&MouseAbsBody::seq>, Field<&MouseAbsBody::x>, Field<&MouseAbsBody::y>>;
static_assert(packet_size<MouseAbs> == TESK_MOUSE_ABS_SIZE);

}  // namespace

size_t tesk_encode_input(uint8_t *out, size_t cap, const tesk_header *hdr, uint32_t first_seq,
                         const tesk_input_event *events, size_t count) {
  // A nonzero count needs an events array. A count of 0 gives a packet of fields only.
  if (count > TESK_MAX_INPUT_EVENTS || (count && !events)) return 0;
  // The size follows from count before anything is written, so begin_packet can check cap once.
  const size_t size = TESK_INPUT_MIN_SIZE + TESK_INPUT_EVENT_SIZE * count;
  uint8_t *p = begin_packet(out, cap, hdr, TESK_PKT_INPUT, size);
  if (!p) return 0;
  p = Input::put(p + TESK_HEADER_SIZE, InputBody{first_seq, uint8_t(count)});
  // Events go back to back after the count, in array order.
  for (size_t i = 0; i < count; ++i) p = Event::put(p, events[i]);
  return size;
}

int tesk_decode_input(const uint8_t *pkt, size_t len, uint32_t *first_seq,
                      tesk_input_event *events, size_t *count) {
  InputBody body{};
  // events needs room for TESK_MAX_INPUT_EVENTS entries, the most a packet can pass with.
  if (!first_seq || !events || !count) return -1;
  const uint8_t *p = get_packet<Input>(pkt, len, TESK_PKT_INPUT, body);
  if (!p) return -1;
  const size_t n = body.count;
  // The count limit and the bytes for count events are both checked before any event is written.
  // Bytes after the last event are ignored.
  if (n > TESK_MAX_INPUT_EVENTS || size_t(pkt + len - p) < TESK_INPUT_EVENT_SIZE * n) return -1;
  // Each event reads exactly its own TESK_INPUT_EVENT_SIZE bytes.
  for (size_t i = 0; i < n; ++i) p = Event::get(p, p + TESK_INPUT_EVENT_SIZE, events[i]);
  *first_seq = body.first_seq;
  *count = n;
  return 0;
}

size_t tesk_encode_mouse_abs(uint8_t *out, size_t cap, const tesk_header *hdr, uint32_t seq,
                             uint16_t x, uint16_t y) {
  return put_packet<MouseAbs>(out, cap, hdr, TESK_PKT_MOUSE_ABS, MouseAbsBody{seq, x, y});
}

int tesk_decode_mouse_abs(const uint8_t *pkt, size_t len, uint32_t *seq, uint16_t *x,
                          uint16_t *y) {
  MouseAbsBody body{};
  // The values are read into a local body, so the outputs change only on success.
  if (!seq || !x || !y || !get_packet<MouseAbs>(pkt, len, TESK_PKT_MOUSE_ABS, body)) return -1;
  *seq = body.seq;
  *x = body.x;
  *y = body.y;
  return 0;
}
