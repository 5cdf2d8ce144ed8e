// Session set-up, keep-alive and viewer report packets: HELLO, HELLO_ACK,
// PING, PONG, CLIENT_STATS and AUDIO_CONTROL.
#include "core/protocol/codec.h"

using namespace tesk_codec_detail;
using namespace tesk_wire;

size_t tesk_encode_hello(uint8_t *out, size_t cap, const tesk_header *hdr, const tesk_hello *hello) {
  if (!hello) return 0;
  uint8_t *p = begin_packet(out, cap, hdr, TESK_PKT_HELLO, TESK_HELLO_SIZE);
  if (!p) return 0;
  std::memcpy(p + 8, hello->reserved, sizeof hello->reserved);
  put_u16(p + 24, hello->max_width);
  put_u16(p + 26, hello->max_height);
  put_u16(p + 28, hello->frame_rate);
  put_u32(p + 30, hello->bitrate_kbps);
  put_u16(p + 34, hello->max_datagram);
  p[36] = hello->codec;
  p[37] = hello->reserved1;
  p[38] = hello->audio;
  p[39] = hello->display_mode;
  p[40] = hello->screen_index;
  p[41] = hello->flag;
  p[42] = hello->reserved2;
  return TESK_HELLO_SIZE;
}

int tesk_decode_hello(const uint8_t *pkt, size_t len, tesk_hello *hello) {
  if (!hello || !packet_ok(pkt, len, TESK_PKT_HELLO, TESK_HELLO_MIN_SIZE)) return -1;
  // Older viewers send fewer trailing bytes; what is missing reads as 0.
  auto byte_at = [&](size_t i) -> uint8_t { return i < len ? pkt[i] : 0; };
  std::memcpy(hello->reserved, pkt + 8, sizeof hello->reserved);
  hello->max_width = get_u16(pkt + 24);
  hello->max_height = get_u16(pkt + 26);
  hello->frame_rate = get_u16(pkt + 28);
  hello->bitrate_kbps = get_u32(pkt + 30);
  hello->max_datagram = get_u16(pkt + 34);
  hello->codec = pkt[36];
  hello->reserved1 = pkt[37];
  hello->audio = pkt[38];
  hello->display_mode = byte_at(39);
  hello->screen_index = byte_at(40);
  hello->flag = byte_at(41);
  hello->reserved2 = byte_at(42);
  return 0;
}

size_t tesk_encode_hello_ack(uint8_t *out, size_t cap, const tesk_header *hdr,
                             const tesk_hello_ack *ack) {
  if (!ack) return 0;
  uint8_t *p = begin_packet(out, cap, hdr, TESK_PKT_HELLO_ACK, TESK_HELLO_ACK_SIZE);
  if (!p) return 0;
  p[8] = ack->status;
  p[9] = ack->codec;
  put_u16(p + 10, ack->width);
  put_u16(p + 12, ack->height);
  put_u16(p + 14, ack->frame_rate);
  put_u16(p + 16, ack->max_datagram);
  put_u32(p + 18, ack->bitrate_kbps);
  p[22] = ack->host_os;
  return TESK_HELLO_ACK_SIZE;
}

int tesk_decode_hello_ack(const uint8_t *pkt, size_t len, tesk_hello_ack *ack) {
  if (!ack || !packet_ok(pkt, len, TESK_PKT_HELLO_ACK, TESK_HELLO_ACK_MIN_SIZE)) return -1;
  ack->status = pkt[8];
  ack->codec = pkt[9];
  ack->width = get_u16(pkt + 10);
  ack->height = get_u16(pkt + 12);
  ack->frame_rate = get_u16(pkt + 14);
  ack->max_datagram = get_u16(pkt + 16);
  ack->bitrate_kbps = get_u32(pkt + 18);
  ack->host_os = len > 22 ? pkt[22] : 0;  // hosts that leave it out are unknown
  return 0;
}

static size_t encode_ping_like(uint8_t *out, size_t cap, const tesk_header *hdr,
                               const tesk_ping *ping, uint8_t type, size_t size) {
  if (!ping) return 0;
  uint8_t *p = begin_packet(out, cap, hdr, type, size);
  if (!p) return 0;
  put_u32(p + 8, ping->sequence);
  put_u64(p + 12, ping->send_time_us);
  if (type == TESK_PKT_PONG) put_u64(p + 20, ping->reply_time_us);
  return size;
}

size_t tesk_encode_ping(uint8_t *out, size_t cap, const tesk_header *hdr, const tesk_ping *ping) {
  return encode_ping_like(out, cap, hdr, ping, TESK_PKT_PING, TESK_PING_SIZE);
}

size_t tesk_encode_pong(uint8_t *out, size_t cap, const tesk_header *hdr, const tesk_ping *pong) {
  return encode_ping_like(out, cap, hdr, pong, TESK_PKT_PONG, TESK_PONG_SIZE);
}

int tesk_decode_ping(const uint8_t *pkt, size_t len, tesk_ping *ping) {
  if (!ping) return -1;
  bool is_pong = packet_ok(pkt, len, TESK_PKT_PONG, TESK_PONG_SIZE);
  if (!is_pong && !packet_ok(pkt, len, TESK_PKT_PING, TESK_PING_SIZE)) return -1;
  ping->sequence = get_u32(pkt + 8);
  ping->send_time_us = get_u64(pkt + 12);
  ping->reply_time_us = is_pong ? get_u64(pkt + 20) : 0;
  return 0;
}

size_t tesk_encode_client_stats(uint8_t *out, size_t cap, const tesk_header *hdr,
                                const tesk_client_stats *stats) {
  if (!stats) return 0;
  uint8_t *p = begin_packet(out, cap, hdr, TESK_PKT_CLIENT_STATS, TESK_CLIENT_STATS_SIZE);
  if (!p) return 0;
  put_u32(p + 8, stats->frames_completed);
  put_u32(p + 12, stats->frames_skipped);
  put_u32(p + 16, stats->shards_accepted);
  put_u32(p + 20, stats->shards_recovered);
  put_u32(p + 24, stats->decode_time_us);
  put_u32(p + 28, stats->rtt_us);
  return TESK_CLIENT_STATS_SIZE;
}

int tesk_decode_client_stats(const uint8_t *pkt, size_t len, tesk_client_stats *stats) {
  if (!stats || !packet_ok(pkt, len, TESK_PKT_CLIENT_STATS, TESK_CLIENT_STATS_SIZE)) return -1;
  stats->frames_completed = get_u32(pkt + 8);
  stats->frames_skipped = get_u32(pkt + 12);
  stats->shards_accepted = get_u32(pkt + 16);
  stats->shards_recovered = get_u32(pkt + 20);
  stats->decode_time_us = get_u32(pkt + 24);
  stats->rtt_us = get_u32(pkt + 28);
  return 0;
}

size_t tesk_encode_audio_control(uint8_t *out, size_t cap, const tesk_header *hdr, bool on) {
  uint8_t *p = begin_packet(out, cap, hdr, TESK_PKT_AUDIO_CONTROL, TESK_AUDIO_CONTROL_SIZE);
  if (!p) return 0;
  p[8] = on ? 1 : 0;
  return TESK_AUDIO_CONTROL_SIZE;
}

int tesk_decode_audio_control(const uint8_t *pkt, size_t len, bool *on) {
  if (!on || !packet_ok(pkt, len, TESK_PKT_AUDIO_CONTROL, TESK_AUDIO_CONTROL_SIZE)) return -1;
  *on = pkt[8] != 0;
  return 0;
}
