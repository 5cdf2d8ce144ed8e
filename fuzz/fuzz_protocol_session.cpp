// Session set-up, keep-alive and report packets as a peer could send them.
#include "protocol_roundtrip.h"

using namespace zz_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pkt, size_t len) {
  std::vector<uint8_t> out = out_buffer(len);
  tesk_header h{};
  // Whatever decodes as a bare header must encode back to the input's first bytes.
  if (tesk_decode_header(pkt, len, &h) == 0) {
    size_t n = tesk_encode_header(out.data(), out.size(), &h);
    expect_prefix(pkt, len, out.data(), n);
  }
  tesk_hello hello;
  if (tesk_decode_hello(pkt, len, &hello) == 0) {
    h = header_of(pkt, len);
    expect_prefix(pkt, len, out.data(), tesk_encode_hello(out.data(), out.size(), &h, &hello));
  }
  tesk_hello_ack ack;
  if (tesk_decode_hello_ack(pkt, len, &ack) == 0) {
    h = header_of(pkt, len);
    expect_prefix(pkt, len, out.data(), tesk_encode_hello_ack(out.data(), out.size(), &h, &ack));
  }
  tesk_ping ping;
  if (tesk_decode_ping(pkt, len, &ping) == 0) {
    h = header_of(pkt, len);
    // PING and PONG share one decoder. The header's type picks the encoder, so the same packet
    // type comes back.
    size_t n = h.type == TESK_PKT_PONG ? tesk_encode_pong(out.data(), out.size(), &h, &ping)
                                       : tesk_encode_ping(out.data(), out.size(), &h, &ping);
    // A packet decoded as a PING must leave reply_time_us at 0.
    if (h.type == TESK_PKT_PING && ping.reply_time_us != 0) abort();
    expect_prefix(pkt, len, out.data(), n);
  }
  tesk_client_stats stats;
  if (tesk_decode_client_stats(pkt, len, &stats) == 0) {
    h = header_of(pkt, len);
    expect_prefix(pkt, len, out.data(), tesk_encode_client_stats(out.data(), out.size(), &h, &stats));
  }
  uint32_t value;
  // One decoder covers packets whose body is a single 32-bit value. The header passed back to the
  // encoder restores which of them it was.
  if (tesk_decode_u32_packet(pkt, len, &value) == 0) {
    h = header_of(pkt, len);
    expect_prefix(pkt, len, out.data(), tesk_encode_u32_packet(out.data(), out.size(), &h, value));
  }
  bool on;
  if (tesk_decode_audio_control(pkt, len, &on) == 0) {
    h = header_of(pkt, len);
    size_t n = tesk_encode_audio_control(out.data(), out.size(), &h, on);
    // The encoded control must be exactly TESK_AUDIO_CONTROL_SIZE bytes, and its byte 8 must equal
    // the truth value of the input's byte 8.
    if (n != TESK_AUDIO_CONTROL_SIZE || out[8] != (pkt[8] != 0)) abort();
    out[8] = pkt[8];  // any non-zero byte means on; the encoder writes 1
    expect_prefix(pkt, len, out.data(), n);
  }
  return 0;
}
