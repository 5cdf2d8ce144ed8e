// Relay-server messages: encoding and decoding by layout table, and the register proof.
#include <cstring>

#include "core/secure/crypto.h"
#include "core/protocol/packet_header.h"
#include "core/rendezvous/endpoint_wire.h"
#include "tesk/base.h"
#include "tesk/protocol.h"
#include "tesk/rendezvous.h"
#include "core/protocol/wire.h"

namespace {

// Field kinds of the message layouts.
enum Kind : uint8_t {
  kEnd = 0,
  kKey = 1,
  kTokenA = 2,
  kProof = 3,
  kPunchToken = 4,
  kKeyId = 5,
  kRequestId = 6,
  kStatus = 7,
  kRole = 8,
  kKeyIdLen = 9,
  kInterval = 10,
  kAllocId = 11,
  kEndpointA = 12,
  kEndpointB = 13,
  kEndpointList = 14,
};

struct Layout {
  uint8_t type;
  uint8_t kinds[10];  // ends at kEnd
};

constexpr Layout kLayouts[] = {
    {TESK_PKT_RV_REG, {kKey, kTokenA, kProof, kEndpointList}},
    {TESK_PKT_RV_CHAL, {kTokenA, kKey, kEndpointA}},
    {TESK_PKT_RV_REGD, {kEndpointA, kInterval}},
    {TESK_PKT_RV_LOOK, {kRequestId, kKeyIdLen, kKeyId, kEndpointList}},
    {TESK_PKT_RV_REPLY,
     {kRequestId, kStatus, kKey, kEndpointB, kEndpointList, kEndpointA, kPunchToken, kAllocId, kTokenA}},
    {TESK_PKT_RV_PEER, {kRequestId, kEndpointB, kEndpointList, kPunchToken, kAllocId, kTokenA}},
    {TESK_PKT_RV_PUNCH, {kPunchToken, kRequestId, kRole}},
    {TESK_PKT_RV_PUNCH_REPLY, {kPunchToken, kRequestId, kRole}},
    {TESK_PKT_RV_BIND, {kAllocId, kTokenA, kRole}},
    {TESK_PKT_RV_BOUND, {kAllocId, kStatus, kEndpointA}},
    {TESK_PKT_RV_ERR, {kRequestId, kStatus}},
};

const Layout *find_layout(uint8_t type) {
  for (const Layout &l : kLayouts)
    if (l.type == type) return &l;
  return nullptr;
}

// Fixed wire size of a kind; the endpoint list adds 19 per endpoint.
size_t kind_size(uint8_t kind) {
  switch (kind) {
    case kKey: return 32;
    case kTokenA: case kProof: case kPunchToken: case kKeyId: return 16;
    case kRequestId: case kAllocId: return 4;
    case kStatus: case kRole: case kKeyIdLen: case kEndpointList: return 1;
    case kInterval: return 2;
    case kEndpointA: case kEndpointB: return TESK_RV_ENDPOINT_WIRE;
    default: return 0;
  }
}

// The 16-byte fields of the message by kind.
uint8_t *block16(tesk_rv_msg *m, uint8_t kind) {
  switch (kind) {
    case kTokenA: return m->token_a;
    case kProof: return m->proof;
    case kPunchToken: return m->punch_token;
    default: return m->key_id;
  }
}

}  // namespace

void tesk_rv_net_key(uint8_t out[32], const void *key_text, size_t len) {
  static const char kLabel[] = "zavizuviru-rv-v1";
  tesk_crypto::blake2b_ctx ctx;
  tesk_crypto::blake2b_init(&ctx, 32);
  tesk_crypto::blake2b_update(&ctx, kLabel, sizeof kLabel - 1);
  if (len) tesk_crypto::blake2b_update(&ctx, key_text, len);
  tesk_crypto::blake2b_final(&ctx, out);
}

size_t tesk_rv_encode(uint8_t *out, size_t cap, const uint8_t *net_key, const tesk_rv_msg *msg) {
  if (!out || !msg) return 0;
  const Layout *layout = find_layout(msg->type);
  if (!layout || msg->endpoint_count > TESK_RV_MAX_ENDPOINTS) return 0;
  size_t need = TESK_HEADER_SIZE + (net_key ? TESK_RV_MAC_SIZE : 0);
  for (const uint8_t *k = layout->kinds; *k != kEnd; ++k)
    need += kind_size(*k) + (*k == kEndpointList ? TESK_RV_ENDPOINT_WIRE * msg->endpoint_count : 0);
  if (cap < need) return 0;

  uint8_t *p = out;
  tesk_wire::put_header(p, TESK_VERSION_PLAIN, msg->type, 0, 0);
  p += TESK_HEADER_SIZE;
  tesk_rv_msg m = *msg;  // block16 wants a mutable record
  for (const uint8_t *k = layout->kinds; *k != kEnd; ++k) {
    switch (*k) {
      case kKey: memcpy(p, m.key, 32); break;
      case kTokenA: case kProof: case kPunchToken: case kKeyId: memcpy(p, block16(&m, *k), 16); break;
      case kRequestId: tesk_wire::put_u32(p, m.request_id); break;
      case kAllocId: tesk_wire::put_u32(p, m.alloc_id); break;
      case kStatus: *p = m.status; break;
      case kRole: *p = m.role; break;
      case kKeyIdLen: *p = m.key_id_len; break;
      case kInterval: tesk_wire::put_u16(p, m.interval); break;
      case kEndpointA: tesk_rv::put_endpoint(p, m.endpoint_a); break;
      case kEndpointB: tesk_rv::put_endpoint(p, m.endpoint_b); break;
      case kEndpointList:
        *p = m.endpoint_count;
        for (int i = 0; i < m.endpoint_count; ++i) tesk_rv::put_endpoint(p + 1 + TESK_RV_ENDPOINT_WIRE * i, m.endpoints[i]);
        p += TESK_RV_ENDPOINT_WIRE * m.endpoint_count;
        break;
    }
    p += kind_size(*k);
  }
  return tesk_rv::close_message(out, size_t(p - out), net_key);
}

namespace {
int decode_fields(const uint8_t *pkt, size_t len, const Layout *layout, tesk_rv_msg *m) {
  size_t at = TESK_HEADER_SIZE;
  for (const uint8_t *k = layout->kinds; *k != kEnd; ++k) {
    size_t size = kind_size(*k);
    if (len - at < size) return -1;
    const uint8_t *p = pkt + at;
    switch (*k) {
      case kKey: memcpy(m->key, p, 32); break;
      case kTokenA: case kProof: case kPunchToken: case kKeyId: memcpy(block16(m, *k), p, 16); break;
      case kRequestId: m->request_id = tesk_wire::get_u32(p); break;
      case kAllocId: m->alloc_id = tesk_wire::get_u32(p); break;
      case kStatus: m->status = *p; break;
      case kRole: m->role = *p; break;
      case kKeyIdLen:
        if (*p < 5 || *p > 16) return -1;
        m->key_id_len = *p;
        break;
      case kInterval: m->interval = tesk_wire::get_u16(p); break;
      case kEndpointA:
        if (tesk_rv::get_endpoint(p, &m->endpoint_a) != 0) return -1;
        break;
      case kEndpointB:
        if (tesk_rv::get_endpoint(p, &m->endpoint_b) != 0) return -1;
        break;
      case kEndpointList: {
        uint8_t n = *p;
        if (n > TESK_RV_MAX_ENDPOINTS || len - at - 1 < TESK_RV_ENDPOINT_WIRE * n) return -1;
        m->endpoint_count = n;
        for (int i = 0; i < n; ++i)
          if (tesk_rv::get_endpoint(p + 1 + TESK_RV_ENDPOINT_WIRE * i, &m->endpoints[i]) != 0) return -1;
        at += TESK_RV_ENDPOINT_WIRE * n;
        break;
      }
    }
    at += size;
  }
  return at == len ? 0 : -1;
}
}  // namespace

int tesk_rv_decode(const uint8_t *pkt, size_t len, const uint8_t *net_key, tesk_rv_msg *out) {
  if (!out) return -1;
  memset(out, 0, sizeof *out);
  if (!pkt || !tesk_wire::check_header(pkt, len, TESK_VERSION_PLAIN)) return -1;
  const Layout *layout = find_layout(pkt[2]);
  if (!layout) return -1;
  int rc = tesk_rv::open_message(pkt, len, net_key, &len);
  if (rc != 0) return rc;
  out->type = pkt[2];
  if (decode_fields(pkt, len, layout, out) != 0) {
    memset(out, 0, sizeof *out);
    return -1;
  }
  return 0;
}

int tesk_rv_register_proof(uint8_t out[16], const tesk_keypair *host, const uint8_t server_public[32],
                           const uint8_t challenge[16], const uint8_t host_public[32],
                           const tesk_rv_endpoint *endpoints, int count) {
  static const char kLabel[] = "zavizuviru-rv-proof-v1";
  uint8_t s[32], k[32];
  int rc = tesk_crypto::x25519(s, host->secret, server_public);
  tesk_crypto::blake2b_ctx ctx;
  tesk_crypto::blake2b_init(&ctx, 32);
  tesk_crypto::blake2b_update(&ctx, kLabel, sizeof kLabel - 1);
  tesk_crypto::blake2b_update(&ctx, s, 32);
  tesk_crypto::blake2b_final(&ctx, k);

  if (count < 0 || !endpoints) count = 0;
  if (count > TESK_RV_MAX_ENDPOINTS) count = TESK_RV_MAX_ENDPOINTS;
  uint8_t list[1 + TESK_RV_ENDPOINT_WIRE * TESK_RV_MAX_ENDPOINTS];
  list[0] = uint8_t(count);
  for (int i = 0; i < count; ++i) tesk_rv::put_endpoint(list + 1 + TESK_RV_ENDPOINT_WIRE * i, endpoints[i]);

  tesk_crypto::blake2b_init(&ctx, 16, k, 32);
  tesk_crypto::blake2b_update(&ctx, challenge, 16);
  tesk_crypto::blake2b_update(&ctx, host_public, 32);
  tesk_crypto::blake2b_update(&ctx, list, 1 + TESK_RV_ENDPOINT_WIRE * size_t(count));
  tesk_crypto::blake2b_final(&ctx, out);
  tesk_crypto::wipe(s, sizeof s);
  tesk_crypto::wipe(k, sizeof k);
  return rc == 0 ? 0 : TESK_ERR_ZERO_KEY;
}
