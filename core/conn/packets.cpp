// The small plain packets of the connection layer: PAIR_QUERY, PAIR_INFO,
// and the plain forms of PROBE and REKEY, which always travel sealed.
#include <cstring>

#include "core/conn/base.h"
#include "core/protocol/packet_header.h"
#include "tesk/protocol.h"
#include "core/protocol/wire.h"

using namespace tesk_wire;

// Zeroes TESK_PAIR_QUERY_SIZE bytes, then writes the plain header and the nonce at offset 8.
void tesk_pair_query_make(uint8_t out[64], uint32_t nonce) {
  memset(out, 0, TESK_PAIR_QUERY_SIZE);
  put_header(out, TESK_VERSION_PLAIN, TESK_PKT_PAIR_QUERY, 0, 0);
  put_u32(out + 8, nonce);
}

int tesk_pair_info_parse(const uint8_t *packet, size_t len, tesk_pair_info *out) {
  if (!packet || !out || len < TESK_PAIR_INFO_MIN_SIZE) return -1;
  if (!check_header(packet, len, TESK_VERSION_PLAIN, TESK_PKT_PAIR_INFO)) return -1;
  size_t n = packet[69];
  if (n > 63 || len != TESK_PAIR_INFO_MIN_SIZE + n) return -1;
  out->nonce = get_u32(packet + 8);
  out->flags = packet[12];
  out->memory_kib = get_u32(packet + 13);
  out->passes = get_u32(packet + 17);
  memcpy(out->salt, packet + 21, 16);
  memcpy(out->host_key, packet + 37, 32);
  return 0;
}

// 20 bytes: the header with the caller's type and flags, the sequence at 8 and the time at 12.
size_t conn_make_probe(uint8_t out[20], int type, int flags, uint32_t sequence, uint64_t time) {
  put_header(out, TESK_VERSION_PLAIN, uint8_t(type), uint8_t(flags), 0);
  put_u32(out + 8, sequence);
  put_u64(out + 12, time);
  return 20;
}

// 12 bytes: the header, then the session at 8.
size_t conn_make_rekey(uint8_t out[12], int type, uint32_t session) {
  put_header(out, TESK_VERSION_PLAIN, uint8_t(type), 0, 0);
  put_u32(out + 8, session);
  return 12;
}
