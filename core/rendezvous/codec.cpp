// Relay-server messages: encoding and decoding by layout, and the register proof.
#include <cstring>

#include "core/secure/crypto.h"
#include "core/protocol/packet_header.h"
#include "core/rendezvous/endpoint_wire.h"
#include "tesk/base.h"
#include "tesk/protocol.h"
#include "tesk/rendezvous.h"
#include "core/protocol/wire.h"

namespace {

using tesk_layout::Field;
using tesk_layout::Layout;
using M = tesk_rv_msg;

// The fields messages are made of.
using Key = Field<&M::key>;
using TokenA = Field<&M::token_a>;
using Proof = Field<&M::proof>;
using PunchToken = Field<&M::punch_token>;
using KeyId = Field<&M::key_id>;
using RequestId = Field<&M::request_id>;
using Status = Field<&M::status>;
using Role = Field<&M::role>;
using KeyIdLen = tesk_layout::Ranged<&M::key_id_len, 5, 16>;  // a key-code prefix up to a whole key id
using Interval = Field<&M::interval>;
using AllocId = Field<&M::alloc_id>;
using EndpointA = Field<&M::endpoint_a>;
using EndpointB = Field<&M::endpoint_b>;
using Endpoints = tesk_layout::List<&M::endpoint_count, &M::endpoints>;
// The endpoints array must be exactly as long as TESK_RV_MAX_ENDPOINTS.
static_assert(sizeof M::endpoints / sizeof M::endpoints[0] == TESK_RV_MAX_ENDPOINTS);

// One message type with its layout's writer and reader.
struct Codec {
  uint8_t type;
  // The body length for this message, without the header or the message code.
  size_t (*size)(const M &);
  uint8_t *(*put)(uint8_t *, const M &);
  // Reads the body from the range given by its first two arguments and returns where reading
  // stopped; tesk_rv_decode requires that to be the end of the packet.
  const uint8_t *(*get)(const uint8_t *, const uint8_t *, M &);
};
// Builds a Layout from the field list and stores its static functions, so the table below is fixed
// at compile time.
template <uint8_t Type, class... F>
constexpr Codec codec() {
  using L = Layout<F...>;
  return {Type, &L::size, &L::put, &L::get};
}

// The field order in each entry is the wire order of that body. A type missing from this table can
// be neither encoded nor decoded.
constexpr Codec kCodecs[] = {
    codec<TESK_PKT_RV_REG, Key, TokenA, Proof, Endpoints>(),
    codec<TESK_PKT_RV_CHAL, TokenA, Key, EndpointA>(),
    codec<TESK_PKT_RV_REGD, EndpointA, Interval>(),
    codec<TESK_PKT_RV_LOOK, RequestId, KeyIdLen, KeyId, Endpoints>(),
    codec<TESK_PKT_RV_REPLY, RequestId, Status, Key, EndpointB, Endpoints, EndpointA, PunchToken, AllocId,
          TokenA>(),
    codec<TESK_PKT_RV_PEER, RequestId, EndpointB, Endpoints, PunchToken, AllocId, TokenA>(),
    codec<TESK_PKT_RV_PUNCH, PunchToken, RequestId, Role>(),
    codec<TESK_PKT_RV_PUNCH_REPLY, PunchToken, RequestId, Role>(),
    codec<TESK_PKT_RV_BIND, AllocId, TokenA, Role>(),
    codec<TESK_PKT_RV_BOUND, AllocId, Status, EndpointA>(),
    codec<TESK_PKT_RV_ERR, RequestId, Status>(),
};

// A linear search over the table that returns the first entry with a matching type, or null.
const Codec *find_codec(uint8_t type) {
  for (const Codec &c : kCodecs)
    if (c.type == type) return &c;
  return nullptr;
}

}  // namespace

// The 32-byte net key is a hash of the label followed by the key text.
void tesk_rv_net_key(uint8_t out[32], const void *key_text, size_t len) {
  static const char kLabel[] = "zavizuviru-rv-v1";
  tesk_crypto::blake2b_ctx ctx;
  tesk_crypto::blake2b_init(&ctx, 32);
  tesk_crypto::blake2b_update(&ctx, kLabel, sizeof kLabel - 1);
  // An empty key text hashes only the label.
  if (len) tesk_crypto::blake2b_update(&ctx, key_text, len);
  tesk_crypto::blake2b_final(&ctx, out);
}

size_t tesk_rv_encode(uint8_t *out, size_t cap, const uint8_t *net_key, const tesk_rv_msg *msg) {
  if (!out || !msg) return 0;
  const Codec *codec = find_codec(msg->type);
  // An endpoint_count above the array size is refused before the layout reads the array.
  if (!codec || msg->endpoint_count > TESK_RV_MAX_ENDPOINTS) return 0;
  const size_t len = TESK_HEADER_SIZE + codec->size(*msg);
  // With a net key, cap must also hold the 16-byte message code after the body.
  if (cap < len + (net_key ? TESK_RV_MAC_SIZE : 0)) return 0;
  // Flags and session are written as 0, because open_message refuses any message with flags set.
  tesk_wire::put_header(out, TESK_VERSION_PLAIN, msg->type, 0, 0);
  codec->put(out + TESK_HEADER_SIZE, *msg);
  // Returns the full length, including the code when one is added.
  return tesk_rv::close_message(out, len, net_key);
}

int tesk_rv_decode(const uint8_t *pkt, size_t len, const uint8_t *net_key, tesk_rv_msg *out) {
  if (!out) return -1;
  // out is zeroed first, so every failure leaves a blank message.
  memset(out, 0, sizeof *out);
  if (!pkt || !tesk_wire::check_header(pkt, len, TESK_VERSION_PLAIN)) return -1;
  const uint8_t type = tesk_wire::header_fields(pkt).type;
  const Codec *codec = find_codec(type);
  if (!codec) return -1;
  // -2 for a wrong code is passed through, so callers can tell it apart from a malformed packet.
  // On success len shrinks to leave out the code.
  int rc = tesk_rv::open_message(pkt, len, net_key, &len);
  if (rc != 0) return rc;
  out->type = type;
  // The fields fill the message exactly.
  if (codec->get(pkt + TESK_HEADER_SIZE, pkt + len, *out) != pkt + len) {
    // Missing or trailing bytes zero the whole message again, so no half-filled fields are
    // returned.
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
  // The result of x25519 is kept and the proof is still computed; only at the end does a failure
  // become TESK_ERR_ZERO_KEY.
  int rc = tesk_crypto::x25519(s, host->secret, server_public);
  tesk_crypto::blake2b_ctx ctx;
  tesk_crypto::blake2b_init(&ctx, 32);
  tesk_crypto::blake2b_update(&ctx, kLabel, sizeof kLabel - 1);
  tesk_crypto::blake2b_update(&ctx, s, 32);
  // k is a hash of the label and the shared secret, and it keys the proof hash below.
  tesk_crypto::blake2b_final(&ctx, k);

  // A negative count or null endpoints hashes an empty list, and counts above the maximum are cut
  // to it.
  if (count < 0 || !endpoints) count = 0;
  if (count > TESK_RV_MAX_ENDPOINTS) count = TESK_RV_MAX_ENDPOINTS;
  uint8_t list[1 + TESK_RV_ENDPOINT_WIRE * TESK_RV_MAX_ENDPOINTS];
  // The list is hashed in its wire form: a count byte followed by that many 19-byte endpoints.
  list[0] = uint8_t(count);
  for (int i = 0; i < count; ++i) tesk_rv::put_endpoint(list + 1 + TESK_RV_ENDPOINT_WIRE * i, endpoints[i]);

  // The proof is a 16-byte hash keyed with k over the challenge, the host public key and the
  // endpoint list, in that order.
  tesk_crypto::blake2b_init(&ctx, 16, k, 32);
  tesk_crypto::blake2b_update(&ctx, challenge, 16);
  tesk_crypto::blake2b_update(&ctx, host_public, 32);
  tesk_crypto::blake2b_update(&ctx, list, 1 + TESK_RV_ENDPOINT_WIRE * size_t(count));
  tesk_crypto::blake2b_final(&ctx, out);
  // Both the shared secret and the derived key are wiped before returning.
  tesk_crypto::wipe(s, sizeof s);
  tesk_crypto::wipe(k, sizeof k);
  return rc == 0 ? 0 : TESK_ERR_ZERO_KEY;
}
