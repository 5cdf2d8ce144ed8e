// Session set-up, keep-alive and viewer report packets: HELLO, HELLO_ACK,
// PING, PONG, CLIENT_STATS and AUDIO_CONTROL.
#include "core/protocol/codec.h"

using namespace tesk_codec_detail;

namespace {

using H = tesk_hello;
using Hello = Layout<Field<&H::reserved>, Field<&H::max_width>, Field<&H::max_height>,
                     Field<&H::frame_rate>, Field<&H::bitrate_kbps>, Field<&H::max_datagram>,
                     Field<&H::codec>, Field<&H::reserved1>, Field<&H::audio>,
                     Field<&H::display_mode>, Field<&H::screen_index>, Field<&H::flag>,
                     Field<&H::reserved2>>;
// The layout's packet size must equal the full HELLO size; the shorter form accepted on decode is
// set by TESK_HELLO_MIN_SIZE.
static_assert(packet_size<Hello> == TESK_HELLO_SIZE);

using A = tesk_hello_ack;
using HelloAck = Layout<Field<&A::status>, Field<&A::codec>, Field<&A::width>, Field<&A::height>,
                        Field<&A::frame_rate>, Field<&A::max_datagram>, Field<&A::bitrate_kbps>,
                        Field<&A::host_os>>;
static_assert(packet_size<HelloAck> == TESK_HELLO_ACK_SIZE);

// A PONG is a PING with the responder's clock after it.
using P = tesk_ping;
using Ping = Layout<Field<&P::sequence>, Field<&P::send_time_us>>;
using Pong = Layout<Field<&P::sequence>, Field<&P::send_time_us>, Field<&P::reply_time_us>>;
// PING and PONG share their first two fields, so one tesk_ping struct carries both; only PONG
// writes reply_time_us.
static_assert(packet_size<Ping> == TESK_PING_SIZE && packet_size<Pong> == TESK_PONG_SIZE);

using S = tesk_client_stats;
using ClientStats = Layout<Field<&S::frames_completed>, Field<&S::frames_skipped>,
                           Field<&S::shards_accepted>, Field<&S::shards_recovered>,
                           Field<&S::decode_time_us>, Field<&S::rtt_us>>;
static_assert(packet_size<ClientStats> == TESK_CLIENT_STATS_SIZE);
// AUDIO_CONTROL uses the same one-flag body as the pairing answer.
static_assert(packet_size<FlagLayout> == TESK_AUDIO_CONTROL_SIZE);

}  // namespace

size_t tesk_encode_hello(uint8_t *out, size_t cap, const tesk_header *hdr, const tesk_hello *hello) {
  // A null hello writes nothing and returns 0.
  return hello ? put_packet<Hello>(out, cap, hdr, TESK_PKT_HELLO, *hello) : 0;
}

int tesk_decode_hello(const uint8_t *pkt, size_t len, tesk_hello *hello) {
  // Older viewers send fewer trailing bytes; what is missing reads as 0.
  return hello && get_short_packet<Hello>(pkt, len, TESK_PKT_HELLO, TESK_HELLO_MIN_SIZE, *hello) ? 0 : -1;
}

size_t tesk_encode_hello_ack(uint8_t *out, size_t cap, const tesk_header *hdr,
                             const tesk_hello_ack *ack) {
  // A null ack writes nothing and returns 0; the full layout is always written, including host_os.
  return ack ? put_packet<HelloAck>(out, cap, hdr, TESK_PKT_HELLO_ACK, *ack) : 0;
}

int tesk_decode_hello_ack(const uint8_t *pkt, size_t len, tesk_hello_ack *ack) {
  // Hosts that leave out host_os are unknown (0).
  return ack && get_short_packet<HelloAck>(pkt, len, TESK_PKT_HELLO_ACK, TESK_HELLO_ACK_MIN_SIZE, *ack)
             ? 0
             : -1;
}

size_t tesk_encode_ping(uint8_t *out, size_t cap, const tesk_header *hdr, const tesk_ping *ping) {
  return ping ? put_packet<Ping>(out, cap, hdr, TESK_PKT_PING, *ping) : 0;
}

size_t tesk_encode_pong(uint8_t *out, size_t cap, const tesk_header *hdr, const tesk_ping *pong) {
  // A pong is encoded from the same struct as a ping, with reply_time_us filled in by the caller.
  return pong ? put_packet<Pong>(out, cap, hdr, TESK_PKT_PONG, *pong) : 0;
}

// Accepts either a PING or a PONG, so a caller does not need to check the type first.
int tesk_decode_ping(const uint8_t *pkt, size_t len, tesk_ping *ping) {
  if (!ping) return -1;
  // Each attempt checks the packet type, so at most one of the two calls can succeed.
  if (get_packet<Pong>(pkt, len, TESK_PKT_PONG, *ping)) return 0;
  if (!get_packet<Ping>(pkt, len, TESK_PKT_PING, *ping)) return -1;
  // A PING carries no reply time, so the field is set to 0 here instead of keeping whatever the
  // caller's struct held.
  ping->reply_time_us = 0;
  return 0;
}

size_t tesk_encode_client_stats(uint8_t *out, size_t cap, const tesk_header *hdr,
                                const tesk_client_stats *stats) {
  return stats ? put_packet<ClientStats>(out, cap, hdr, TESK_PKT_CLIENT_STATS, *stats) : 0;
}

int tesk_decode_client_stats(const uint8_t *pkt, size_t len, tesk_client_stats *stats) {
  // 0 only when stats is given and the packet has exactly the client-stats layout and type.
  return stats && get_packet<ClientStats>(pkt, len, TESK_PKT_CLIENT_STATS, *stats) ? 0 : -1;
}

size_t tesk_encode_audio_control(uint8_t *out, size_t cap, const tesk_header *hdr, bool on) {
  // Turning audio on is sent as flag byte 1; turning it off is sent as 0.
  return put_packet<FlagLayout>(out, cap, hdr, TESK_PKT_AUDIO_CONTROL, FlagBody{uint8_t(on ? 1 : 0)});
}

int tesk_decode_audio_control(const uint8_t *pkt, size_t len, bool *on) {
  FlagBody body{};
  // On failure *on is left as it was; on success any nonzero flag byte reads as on.
  if (!on || !get_packet<FlagLayout>(pkt, len, TESK_PKT_AUDIO_CONTROL, body)) return -1;
  *on = body.on != 0;
  return 0;
}
