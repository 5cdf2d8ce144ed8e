/*
 * Checks the rendezvous message codec against bytes written by hand with Builder, independent of
 * the encoder. A layout table gives, for each message type, the field kinds in wire order.
 * golden() writes those fields from a fully populated message and records in want exactly the
 * fields decode should fill. Each layout is checked both plain and keyed, where keyed adds a
 * 16-byte libsodium generichash tag at the end. Further tests cover malformed packets, the
 * registration proof recomputed from libsodium primitives, web signalling messages with
 * fragmenting and reassembly, the hello proof and the text check.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <tesk.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Wire pieces written out by hand, independent of the encoder.
struct Builder {
  Bytes b;
  Builder &u8(uint8_t v) { b.push_back(v); return *this; }
  // Values are little-endian: the low byte is written first.
  Builder &u16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
  Builder &u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
  Builder &fill(uint8_t v, size_t n) { b.insert(b.end(), n, v); return *this; }
  Builder &raw(const void *p, size_t n) {
    auto *c = static_cast<const uint8_t *>(p);
    b.insert(b.end(), c, c + n);
    return *this;
  }
  // The header is 8 bytes: 0x50, 1, the type, 0, then a 32-bit field written as 0. Decode refuses
  // a change to bytes 0, 1 or 3, but accepts a change to the last four.
  Builder &header(uint8_t type) { return u8(0x50).u8(1).u8(type).u8(0).u32(0); }
};

tesk_rv_endpoint v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  tesk_rv_endpoint ep = {};
  ep.family = 4;
  ep.port = port;
  ep.addr[0] = a, ep.addr[1] = b, ep.addr[2] = c, ep.addr[3] = d;
  return ep;
}

// The 16 address bytes run from seed to seed+15, so two v6 endpoints with different seeds never
// compare equal.
tesk_rv_endpoint v6(uint8_t seed, uint16_t port) {
  tesk_rv_endpoint ep = {};
  ep.family = 6;
  ep.port = port;
  for (int i = 0; i < 16; ++i) ep.addr[i] = uint8_t(seed + i);
  return ep;
}

// Every field set, so a layout that writes a wrong field shows.
tesk_rv_msg full_message(uint8_t type) {
  tesk_rv_msg m = {};
  m.type = type;
  m.status = 0x07;
  m.role = 1;
  m.key_id_len = 16;
  m.interval = 0x0A0B;
  m.alloc_id = 0x11223344;
  m.request_id = 0x55667788;
  memset(m.key, 0xA1, 32);
  memset(m.token_a, 0xA2, 16);
  memset(m.proof, 0xA3, 16);
  memset(m.punch_token, 0xA4, 16);
  memset(m.key_id, 0xA5, 16);
  m.endpoint_a = v4(192, 0, 2, 1, 1000);
  m.endpoint_b = v6(0x20, 2000);
  // Two endpoint slots of different families are filled, so both endpoint widths and the count
  // byte are exercised.
  m.endpoint_count = 2;
  m.endpoints[0] = v4(10, 0, 0, 9, 3000);
  m.endpoints[1] = v6(0x40, 4000);
  return m;
}

void put_ep(Builder &w, const tesk_rv_endpoint &ep) {
  // An endpoint takes 19 bytes on the wire: a family byte, a 16-bit port, then 4 address bytes and
  // 12 zero bytes for IPv4, or 16 address bytes for any other family.
  w.u8(ep.family).u16(ep.port).raw(ep.addr, ep.family == 4 ? 4 : 16).fill(0, ep.family == 4 ? 12 : 0);
}

// The field kinds as the layout tables give them, with the bytes each writes.
void put_kind(Builder &w, tesk_rv_msg &want, const tesk_rv_msg &m, int kind) {
  // Each kind appends its bytes and copies the same field into want. Fields a type does not carry
  // stay zero in want, and decode must leave them zero too.
  switch (kind) {
    case 1: w.raw(m.key, 32); memcpy(want.key, m.key, 32); break;
    case 2: w.raw(m.token_a, 16); memcpy(want.token_a, m.token_a, 16); break;
    case 3: w.raw(m.proof, 16); memcpy(want.proof, m.proof, 16); break;
    case 4: w.raw(m.punch_token, 16); memcpy(want.punch_token, m.punch_token, 16); break;
    case 5: w.raw(m.key_id, 16); memcpy(want.key_id, m.key_id, 16); break;
    case 6: w.u32(m.request_id); want.request_id = m.request_id; break;
    case 7: w.u8(m.status); want.status = m.status; break;
    case 8: w.u8(m.role); want.role = m.role; break;
    case 9: w.u8(m.key_id_len); want.key_id_len = m.key_id_len; break;
    case 10: w.u16(m.interval); want.interval = m.interval; break;
    case 11: w.u32(m.alloc_id); want.alloc_id = m.alloc_id; break;
    case 12: put_ep(w, m.endpoint_a); want.endpoint_a = m.endpoint_a; break;
    case 13: put_ep(w, m.endpoint_b); want.endpoint_b = m.endpoint_b; break;
    case 14:
      // Kind 14 is a count byte followed by that many endpoints, so a full message adds 1+2*19 =
      // 39 bytes.
      w.u8(m.endpoint_count);
      want.endpoint_count = m.endpoint_count;
      for (int i = 0; i < m.endpoint_count; ++i) {
        put_ep(w, m.endpoints[i]);
        want.endpoints[i] = m.endpoints[i];
      }
      break;
  }
}

struct LayoutCase {
  uint8_t type;
  std::vector<int> kinds;
};
// Type 99 is the LOOK layout used by EndpointAndLookEdges: header 8, request id 4, key_id_len 1,
// key_id 16, then 39 for two endpoints, which makes 68 bytes. Type 105 is the BOUND layout.
const LayoutCase kLayouts[] = {
    {96, {1, 2, 3, 14}},
    {97, {2, 1, 12}},
    {98, {12, 10}},
    {99, {6, 9, 5, 14}},
    {100, {6, 7, 1, 13, 14, 12, 4, 11, 2}},
    {101, {6, 13, 14, 4, 11, 2}},
    {102, {4, 6, 8}},
    {103, {4, 6, 8}},
    {104, {11, 2, 8}},
    {105, {11, 7, 12}},
    {106, {6, 7}},
};

Bytes golden(const LayoutCase &c, tesk_rv_msg *want) {
  tesk_rv_msg m = full_message(c.type);
  *want = {};
  want->type = c.type;
  Builder w;
  w.header(c.type);
  for (int kind : c.kinds) put_kind(w, *want, m, kind);
  return w.b;
}

void net_key_by_hand(uint8_t out[32], const std::string &text) {
  std::string input = "zavizuviru-rv-v1" + text;
  // The network key is an unkeyed 32-byte generichash of a fixed label followed by the key text.
  crypto_generichash(out, 32, reinterpret_cast<const uint8_t *>(input.data()), input.size(), nullptr, 0);
}

Bytes with_mac(Bytes b, const uint8_t key[32]) {
  uint8_t mac[16];
  // The tag is a 16-byte generichash over the whole packet, header included, keyed with the
  // network key.
  crypto_generichash(mac, 16, b.data(), b.size(), key, 32);
  b.insert(b.end(), mac, mac + 16);
  return b;
}

bool same_ep(const tesk_rv_endpoint &a, const tesk_rv_endpoint &b) {
  return a.family == b.family && a.port == b.port && memcmp(a.addr, b.addr, 16) == 0;
}

// Field by field: padding bytes carry no meaning.
bool same_msg(const tesk_rv_msg &a, const tesk_rv_msg &b) {
  bool eps = a.endpoint_count == b.endpoint_count;
  // All four endpoint slots are compared, not just the first endpoint_count, so decode must leave
  // unused slots zero.
  for (int i = 0; i < 4; ++i) eps = eps && same_ep(a.endpoints[i], b.endpoints[i]);
  return eps && a.type == b.type && a.status == b.status && a.role == b.role && a.key_id_len == b.key_id_len &&
         a.interval == b.interval && a.alloc_id == b.alloc_id && a.request_id == b.request_id &&
         !memcmp(a.key, b.key, 32) && !memcmp(a.token_a, b.token_a, 16) && !memcmp(a.proof, b.proof, 16) &&
         !memcmp(a.punch_token, b.punch_token, 16) && !memcmp(a.key_id, b.key_id, 16) &&
         same_ep(a.endpoint_a, b.endpoint_a) && same_ep(a.endpoint_b, b.endpoint_b);
}

bool same_web(const tesk_rv_web_msg &a, const tesk_rv_web_msg &b) {
  return a.type == b.type && a.id == b.id && a.index == b.index && a.count == b.count &&
         !memcmp(a.key_id, b.key_id, 16) && same_ep(a.endpoint, b.endpoint) && a.text_len == b.text_len &&
         !memcmp(a.text, b.text, a.text_len);
}

TEST(RvCodec, EveryTypeMatchesItsHandBuiltBytes) {
  uint8_t key[32];
  net_key_by_hand(key, "network key text");
  uint8_t lib_key[32];
  tesk_rv_net_key(lib_key, "network key text", 16);
  // The library's key derivation must match the hand-built one, or the keyed comparisons below
  // would be meaningless.
  ASSERT_EQ(memcmp(key, lib_key, 32), 0);

  for (const LayoutCase &c : kLayouts) {
    SCOPED_TRACE(int(c.type));
    tesk_rv_msg want;
    Bytes plain = golden(c, &want);
    tesk_rv_msg m = full_message(c.type);
    uint8_t out[512];
    // A null key makes encode write no tag, and it returns the plain length.
    ASSERT_EQ(tesk_rv_encode(out, sizeof out, nullptr, &m), plain.size());
    EXPECT_EQ(Bytes(out, out + plain.size()), plain);

    tesk_rv_msg got;
    // got is filled with 0xEE, so any field decode forgets to set breaks the comparison with want.
    memset(&got, 0xEE, sizeof got);
    ASSERT_EQ(tesk_rv_decode(plain.data(), plain.size(), nullptr, &got), 0);
    EXPECT_TRUE(same_msg(got, want));

    Bytes keyed = with_mac(plain, key);
    ASSERT_EQ(tesk_rv_encode(out, sizeof out, key, &m), keyed.size());
    EXPECT_EQ(Bytes(out, out + keyed.size()), keyed);
    ASSERT_EQ(tesk_rv_decode(keyed.data(), keyed.size(), key, &got), 0);
    EXPECT_TRUE(same_msg(got, want));
    // Exactly enough room, and one byte short.
    EXPECT_EQ(tesk_rv_encode(out, keyed.size(), key, &m), keyed.size());
    // Both with and without a key, one byte less than the exact size makes encode return 0.
    EXPECT_EQ(tesk_rv_encode(out, keyed.size() - 1, key, &m), 0u);
    EXPECT_EQ(tesk_rv_encode(out, plain.size() - 1, nullptr, &m), 0u);
  }
}

TEST(RvCodec, MessageCodeIsChecked) {
  uint8_t key[32], other[32];
  tesk_rv_net_key(key, "alpha", 5);
  tesk_rv_net_key(other, "alphb", 5);
  tesk_rv_msg want;
  Bytes keyed = with_mac(golden(kLayouts[4], &want), key);
  tesk_rv_msg got;
  // A key whose text differs in one byte gives a different tag, and decode returns -2.
  EXPECT_EQ(tesk_rv_decode(keyed.data(), keyed.size(), other, &got), -2);
  // Without a key the code is left over and breaks the exact length.
  EXPECT_EQ(tesk_rv_decode(keyed.data(), keyed.size(), nullptr, &got), -1);
  // The flips hit the header's type byte, a body byte and the last tag byte. Every failed decode
  // leaves got all zero.
  for (size_t i : {size_t(2), size_t(20), keyed.size() - 1}) {
    Bytes bad = keyed;
    bad[i] ^= 0x01;
    memset(&got, 0xEE, sizeof got);
    EXPECT_NE(tesk_rv_decode(bad.data(), bad.size(), key, &got), 0) << i;
    EXPECT_TRUE(same_msg(got, tesk_rv_msg{})) << i;
  }
  Bytes body_flip = keyed;
  body_flip[20] ^= 0x01;
  EXPECT_EQ(tesk_rv_decode(body_flip.data(), body_flip.size(), key, &got), -2);
  // 23 bytes is one short of the 8-byte header plus the 16-byte tag, so it is a length error (-1)
  // rather than a tag error.
  EXPECT_EQ(tesk_rv_decode(keyed.data(), 23, key, &got), -1);
}

TEST(RvCodec, MalformedPacketsAreRefused) {
  tesk_rv_msg want;
  Bytes reply = golden(kLayouts[4], &want);
  Bytes look = golden(kLayouts[3], &want);
  auto edit = [](Bytes b, size_t at, uint8_t v) { b[at] = v; return b; };
  Bytes longer = reply;
  longer.push_back(0);
  Bytes shorter(reply.begin(), reply.end() - 1);
  // Offset 12 is the key_id_len byte after the header and request id, and offset 29 is the
  // endpoint count after the 16 key_id bytes. key_id_len 4 and 17 are refused, while 5 and 16 are
  // accepted elsewhere. A count of 5 exceeds the four slots.
  const size_t look_len_at = 8 + 4, look_count_at = 8 + 4 + 1 + 16;
  // Offset 45 is the family byte of endpoint_b, after the request id, status and 32-byte key.
  // Family 5 there is refused.
  const size_t reply_ep_b_at = 8 + 4 + 1 + 32;
  // The list also covers a packet one byte too long, one byte too short, and shorter than the
  // header, as well as types 95 and 107, which lie outside 96..106.
  const std::vector<Bytes> refused = {
      longer, shorter, Bytes(reply.begin(), reply.begin() + 7),
      edit(reply, 0, 0x51), edit(reply, 1, 2), edit(reply, 3, 1), edit(reply, 2, 95), edit(reply, 2, 107),
      edit(look, look_len_at, 4), edit(look, look_len_at, 17), edit(look, look_count_at, 5),
      edit(look, look_count_at, 3),  // count promises more endpoints than follow
      edit(reply, reply_ep_b_at, 5),
  };
  for (size_t i = 0; i < refused.size(); ++i) {
    tesk_rv_msg got;
    EXPECT_EQ(tesk_rv_decode(refused[i].data(), refused[i].size(), nullptr, &got), -1) << i;
  }
  // The session field of the header is not checked.
  Bytes session = edit(reply, 5, 9);
  tesk_rv_msg got;
  EXPECT_EQ(tesk_rv_decode(session.data(), session.size(), nullptr, &got), 0);
}

TEST(RvCodec, EndpointAndLookEdges) {
  tesk_rv_msg m = {};
  m.type = TESK_PKT_RV_LOOK;
  m.request_id = 1;
  m.key_id_len = 5;
  const uint8_t prefix[5] = {1, 2, 3, 4, 5};
  memcpy(m.key_id, prefix, 5);
  uint8_t out[256];
  size_t n = tesk_rv_encode(out, sizeof out, nullptr, &m);
  Builder w;
  // A key_id_len of 5 still takes 16 bytes on the wire: the five given bytes, then 11 zeros, then
  // an endpoint count of 0.
  w.header(99).u32(1).u8(5).raw(prefix, 5).fill(0, 11).u8(0);
  EXPECT_EQ(Bytes(out, out + n), w.b);

  m.endpoint_count = 5;
  // encode returns 0 both for an endpoint count of 5 and for type 95.
  EXPECT_EQ(tesk_rv_encode(out, sizeof out, nullptr, &m), 0u);
  m.endpoint_count = 0;
  m.type = 95;
  EXPECT_EQ(tesk_rv_encode(out, sizeof out, nullptr, &m), 0u);

  // Unknown families go out as nothing; stray IPv4 padding reads back as zero;
  // an empty endpoint reads back all zero.
  tesk_rv_msg bound = {};
  bound.type = TESK_PKT_RV_BOUND;
  bound.endpoint_a.family = 9;
  bound.endpoint_a.port = 77;
  n = tesk_rv_encode(out, sizeof out, nullptr, &bound);
  Builder z;
  // Under the BOUND layout (alloc id, status, endpoint_a), an endpoint with family 9 is written as
  // 19 zero bytes.
  z.header(105).u32(0).u8(0).fill(0, 19);
  EXPECT_EQ(Bytes(out, out + n), z.b);

  Builder padded;
  // IPv4 with 0xFF in its 12 padding bytes still decodes, and the padding reads back as zero.
  padded.header(105).u32(0).u8(0).u8(4).u16(80).u8(1).u8(2).u8(3).u8(4).fill(0xFF, 12);
  tesk_rv_msg got;
  ASSERT_EQ(tesk_rv_decode(padded.b.data(), padded.b.size(), nullptr, &got), 0);
  tesk_rv_endpoint want = v4(1, 2, 3, 4, 80);
  EXPECT_TRUE(same_ep(got.endpoint_a, want));
  Builder empty;
  empty.header(105).u32(0).u8(0).u8(0).fill(0xFF, 18);
  ASSERT_EQ(tesk_rv_decode(empty.b.data(), empty.b.size(), nullptr, &got), 0);
  tesk_rv_endpoint none = {};
  EXPECT_TRUE(same_ep(got.endpoint_a, none));
}

TEST(RvProof, MatchesAHandComputation) {
  tesk_keypair host, server;
  uint8_t seed_h[32], seed_s[32];
  memset(seed_h, 3, 32);
  memset(seed_s, 4, 32);
  tesk_keypair_from_secret(&host, seed_h);
  tesk_keypair_from_secret(&server, seed_s);
  uint8_t challenge[16];
  memset(challenge, 0x5A, 16);
  tesk_rv_endpoint eps[6] = {v4(192, 168, 1, 2, 9876), v6(0x10, 5), v4(10, 0, 0, 1, 1), v4(10, 0, 0, 2, 2),
                             v4(10, 0, 0, 3, 3), v4(10, 0, 0, 4, 4)};

  auto by_hand = [&](const uint8_t server_pub[32], int count) {
    uint8_t s[32] = {};
    // The hand version uses a zeroed shared value whenever crypto_scalarmult fails.
    if (crypto_scalarmult(s, host.secret, server_pub) != 0) memset(s, 0, 32);
    Builder label;
    label.raw("zavizuviru-rv-proof-v1", 22).raw(s, 32);
    uint8_t k[32];
    // The proof key is an unkeyed generichash of a fixed label followed by the 32-byte shared
    // value.
    crypto_generichash(k, 32, label.b.data(), label.b.size(), nullptr, 0);
    Builder input;
    input.raw(challenge, 16).raw(host.public_key, 32).u8(uint8_t(count));
    for (int i = 0; i < count; ++i) put_ep(input, eps[i]);
    Bytes proof(16);
    // The proof is a 16-byte generichash, keyed with k, over the challenge, the host's public key,
    // a count byte and that many 19-byte endpoints.
    crypto_generichash(proof.data(), 16, input.b.data(), input.b.size(), k, 32);
    return proof;
  };

  uint8_t proof[16];
  EXPECT_EQ(tesk_rv_register_proof(proof, &host, server.public_key, challenge, host.public_key, eps, 2), 0);
  EXPECT_EQ(Bytes(proof, proof + 16), by_hand(server.public_key, 2));
  // The count is cut to 0..4.
  EXPECT_EQ(tesk_rv_register_proof(proof, &host, server.public_key, challenge, host.public_key, eps, 6), 0);
  EXPECT_EQ(Bytes(proof, proof + 16), by_hand(server.public_key, 4));
  EXPECT_EQ(tesk_rv_register_proof(proof, &host, server.public_key, challenge, host.public_key, eps, -3), 0);
  EXPECT_EQ(Bytes(proof, proof + 16), by_hand(server.public_key, 0));

  const uint8_t zero_point[32] = {};
  // With this public key the call returns -8, yet it still writes a proof, and that proof matches
  // the hand version's zeroed shared value.
  EXPECT_EQ(tesk_rv_register_proof(proof, &host, zero_point, challenge, host.public_key, eps, 1), -8);
  EXPECT_EQ(Bytes(proof, proof + 16), by_hand(zero_point, 1));
}

// ---- web signalling ----

tesk_rv_web_msg web_msg(uint8_t type, uint32_t id, const std::string &text) {
  tesk_rv_web_msg m = {};
  m.type = type;
  m.id = id;
  // count 1 with index 0 is a single complete fragment. text_len is cut to 16 bits.
  m.count = 1;
  m.text_len = uint16_t(text.size());
  memcpy(m.text, text.data(), text.size());
  return m;
}

TEST(RvWeb, OfferAndAnswerMatchHandBuiltBytes) {
  uint8_t key[32];
  tesk_rv_net_key(key, "k", 1);
  tesk_rv_web_msg offer = web_msg(TESK_PKT_WEB_OFFER, 0x01020304, "v=0");
  memset(offer.key_id, 0xC7, 16);
  offer.endpoint = v6(0x80, 443);
  Builder w;
  // An offer is laid out as the header, the id, an index byte, a count byte, 16 key_id bytes, a
  // 19-byte endpoint, a 16-bit text length and then the text.
  w.header(107).u32(0x01020304).u8(0).u8(1).fill(0xC7, 16);
  put_ep(w, offer.endpoint);
  w.u16(3).raw("v=0", 3);
  Bytes keyed = with_mac(w.b, key);
  uint8_t out[1200];
  ASSERT_EQ(tesk_rv_web_encode(out, sizeof out, key, &offer), keyed.size());
  EXPECT_EQ(Bytes(out, out + keyed.size()), keyed);
  tesk_rv_web_msg got;
  ASSERT_EQ(tesk_rv_web_decode(keyed.data(), keyed.size(), key, &got), 0);
  EXPECT_TRUE(same_web(got, offer));

  tesk_rv_web_msg answer = web_msg(TESK_PKT_WEB_ANSWER, 7, "");
  answer.index = 0;
  Builder a;
  // An answer carries no key_id and no endpoint: it is the header, id, index, count and text
  // length only.
  a.header(108).u32(7).u8(0).u8(1).u16(0);
  ASSERT_EQ(tesk_rv_web_encode(out, sizeof out, nullptr, &answer), a.b.size());
  EXPECT_EQ(Bytes(out, out + a.b.size()), a.b);

  Bytes flipped = keyed;
  // Byte 15 lies inside the key_id, which starts at 14, after the id, index and count. Decode
  // returns -2 and leaves got all zero.
  flipped[15] ^= 1;
  memset(&got, 0xEE, sizeof got);
  EXPECT_EQ(tesk_rv_web_decode(flipped.data(), flipped.size(), key, &got), -2);
  tesk_rv_web_msg zero = {};
  EXPECT_TRUE(same_web(got, zero));
  EXPECT_EQ(tesk_rv_web_encode(out, keyed.size() - 1, key, &offer), 0u);
}

TEST(RvWeb, BadShapesAreRefusedBothWays) {
  struct Case {
    uint8_t type, index, count;
    uint16_t text_len;
  };
  // The refused shapes are: types 106 and 111, which lie outside 107..110; counts of 0 and 17; an
  // index not below its count; type 110 split into two fragments; and a text of 1001 bytes. Both
  // sides refuse each of them: encode returns 0 and decode returns -1.
  const Case bad[] = {
      {106, 0, 1, 0}, {111, 0, 1, 0}, {108, 0, 0, 0}, {108, 0, 17, 0},
      {108, 2, 2, 0}, {110, 0, 2, 0}, {109, 0, 1, 1001},
  };
  for (const Case &c : bad) {
    SCOPED_TRACE(int(c.type) * 1000 + c.index * 100 + c.count);
    tesk_rv_web_msg m = web_msg(c.type, 1, "");
    m.index = c.index;
    m.count = c.count;
    m.text_len = c.text_len;
    uint8_t out[1200];
    EXPECT_EQ(tesk_rv_web_encode(out, sizeof out, nullptr, &m), 0u);
    Builder w;
    w.header(c.type).u32(1).u8(c.index).u8(c.count).u16(c.text_len).fill('x', c.text_len);
    tesk_rv_web_msg got;
    EXPECT_EQ(tesk_rv_web_decode(w.b.data(), w.b.size(), nullptr, &got), -1);
  }
  Builder trailing;
  // A byte after the declared text is refused, and so is a text shorter than its declared length.
  trailing.header(109).u32(1).u8(0).u8(1).u16(2).raw("ab", 2).u8(0);
  tesk_rv_web_msg got;
  EXPECT_EQ(tesk_rv_web_decode(trailing.b.data(), trailing.b.size(), nullptr, &got), -1);
  Builder short_text;
  short_text.header(109).u32(1).u8(0).u8(1).u16(3).raw("ab", 2);
  EXPECT_EQ(tesk_rv_web_decode(short_text.b.data(), short_text.b.size(), nullptr, &got), -1);
}

std::string pattern_text(size_t n) {
  std::string s(n, '\0');
  // The letter offset changes with each block of 1000 bytes, so fragments differ from each other
  // and a misplaced fragment changes the result.
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 26 + (i / 1000) % 3);
  return s;
}

TEST(RvWeb, FragmentsReassembleInAnyOrder) {
  // The fragment count is the text length divided by 1000 and rounded up, with at least 1. Over 16
  // fragments, past 16000 bytes, gives 0.
  EXPECT_EQ(tesk_rv_web_frag_count(0), 1);
  EXPECT_EQ(tesk_rv_web_frag_count(1000), 1);
  EXPECT_EQ(tesk_rv_web_frag_count(1001), 2);
  EXPECT_EQ(tesk_rv_web_frag_count(16000), 16);
  EXPECT_EQ(tesk_rv_web_frag_count(16001), 0);

  const std::string text = pattern_text(2500);
  std::vector<tesk_rv_web_msg> frags(3);
  for (int i = 0; i < 3; ++i) {
    frags[i] = web_msg(TESK_PKT_WEB_CANDIDATE, 42, "");
    ASSERT_EQ(tesk_rv_web_set_frag(&frags[i], text.data(), text.size(), i), 0);
    EXPECT_EQ(frags[i].count, 3);
  }
  // 2500 bytes split into 1000, 1000 and 500.
  EXPECT_EQ(frags[0].text_len, 1000);
  EXPECT_EQ(frags[2].text_len, 500);
  tesk_rv_web_msg spare = frags[0];
  // Index 3 is past the three fragments, and 16001 bytes is over the limit, so both are refused.
  EXPECT_EQ(tesk_rv_web_set_frag(&spare, text.data(), text.size(), 3), -1);
  EXPECT_EQ(tesk_rv_web_set_frag(&spare, text.data(), 16001, 0), -1);

  std::vector<int> order = {0, 1, 2};
  auto *r = new tesk_rv_web_reasm;
  do {
    // The reassembler is reset for each order, so pieces never carry over from one permutation to
    // the next.
    tesk_rv_web_reasm_reset(r);
    const char *out = nullptr;
    size_t len = 0;
    for (size_t k = 0; k < order.size(); ++k) {
      // Through the wire, so the decoder's view is what is reassembled.
      uint8_t pkt[1200];
      size_t n = tesk_rv_web_encode(pkt, sizeof pkt, nullptr, &frags[order[k]]);
      tesk_rv_web_msg got;
      ASSERT_EQ(tesk_rv_web_decode(pkt, n, nullptr, &got), 0);
      int rc = tesk_rv_web_reasm_add(r, &got, &out, &len);
      if (k + 1 < order.size()) {
        EXPECT_EQ(rc, 0);
        // Adding the same fragment again returns 0 and does not complete the text.
        EXPECT_EQ(tesk_rv_web_reasm_add(r, &got, &out, &len), 0);  // a repeat
      } else {
        ASSERT_EQ(rc, 1);
      }
    }
    EXPECT_EQ(std::string(out, len), text);
  } while (std::next_permutation(order.begin(), order.end()));
  delete r;
}

TEST(RvWeb, InconsistentFragmentsAreRefusedOrRestart) {
  const std::string text = pattern_text(2500);
  tesk_rv_web_msg f[3];
  for (int i = 0; i < 3; ++i) {
    f[i] = web_msg(TESK_PKT_WEB_ANSWER, 5, "");
    tesk_rv_web_set_frag(&f[i], text.data(), text.size(), i);
  }
  auto *r = new tesk_rv_web_reasm;
  tesk_rv_web_reasm_reset(r);
  const char *out;
  size_t len;
  tesk_rv_web_msg short_middle = f[1];
  short_middle.text_len = 999;
  // Only the last fragment may be shorter than 1000 bytes, so a middle fragment of 999 is refused.
  // So are index 3 with count 3, and count 0.
  EXPECT_EQ(tesk_rv_web_reasm_add(r, &short_middle, &out, &len), -1);
  tesk_rv_web_msg bad_index = f[1];
  bad_index.index = 3;
  EXPECT_EQ(tesk_rv_web_reasm_add(r, &bad_index, &out, &len), -1);
  tesk_rv_web_msg no_count = f[0];
  no_count.count = 0;
  EXPECT_EQ(tesk_rv_web_reasm_add(r, &no_count, &out, &len), -1);

  // A fragment of another session or count starts over: the earlier pieces are gone.
  EXPECT_EQ(tesk_rv_web_reasm_add(r, &f[0], &out, &len), 0);
  EXPECT_EQ(tesk_rv_web_reasm_add(r, &f[1], &out, &len), 0);
  tesk_rv_web_msg other = f[0];
  other.id = 6;
  // Trace: f0 and f1 of id 5 are held, then id 6 starts over holding only its piece. f2 of id 5
  // starts over again, then f0 and f1 complete the text, so the result is 1 only on the last add.
  EXPECT_EQ(tesk_rv_web_reasm_add(r, &other, &out, &len), 0);
  EXPECT_EQ(tesk_rv_web_reasm_add(r, &f[2], &out, &len), 0);
  EXPECT_EQ(tesk_rv_web_reasm_add(r, &f[0], &out, &len), 0);
  EXPECT_EQ(tesk_rv_web_reasm_add(r, &f[1], &out, &len), 1);
  EXPECT_EQ(std::string(out, len), text);

  // A single fragment comes back at once, pointing into the fragment.
  tesk_rv_web_msg one = web_msg(TESK_PKT_WEB_CLOSE, 9, "bye");
  EXPECT_EQ(tesk_rv_web_reasm_add(r, &one, &out, &len), 1);
  // out points into one.text with no copy, so it is valid only while that message lives.
  EXPECT_EQ(out, one.text);
  EXPECT_EQ(len, 3u);
  delete r;
}

TEST(RvWeb, HelloProofAndTextCheck) {
  uint8_t key[32], value[16], out[32], want[32];
  memset(key, 9, 32);
  memset(value, 8, 16);
  tesk_rv_web_hello_proof(out, key, value);
  Builder input;
  input.raw("zavizuviru-web-hello-v1", 23).raw(value, 16);
  // The hello proof is a 32-byte generichash, keyed with key, over a fixed label followed by the
  // 16-byte value.
  crypto_generichash(want, 32, input.b.data(), input.b.size(), key, 32);
  EXPECT_EQ(memcmp(out, want, 32), 0);

  struct Case {
    std::string text;
    int ok;
  };
  // The accepted texts are well-formed UTF-8 of one to four bytes a character, with tab, CR and LF
  // allowed. The refused texts cover control bytes, overlong and surrogate encodings, values past
  // the Unicode range, bytes that can never start a character, and cut-off sequences.
  const Case cases[] = {
      {"", 1}, {"a=candidate 1\r\n\tx", 1}, {"\xC3\xA9", 1}, {"\xE2\x82\xAC", 1}, {"\xF0\x9F\x98\x80", 1},
      {"\xF4\x8F\xBF\xBF", 1}, {"\xC2\xA0", 1},
      {"\xC0\x80", 0}, {"\xC1\xBF", 0}, {"\xED\xA0\x80", 0}, {"\xC2\x85", 0}, {"\xC2\x9F", 0}, {"\x7F", 0},
      {std::string("\0", 1), 0}, {"\x01", 0}, {"\xE0\x9F\xBF", 0}, {"\xF0\x8F\xBF\xBF", 0}, {"\xF4\x90\x80\x80", 0},
      {"\xF5\x80\x80\x80", 0}, {"\xC3", 0}, {"\xE2\x82", 0}, {"\x80", 0}, {"\xC3\x28", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(tesk_rv_web_text_ok(c.text.data(), c.text.size()), c.ok) << c.text;
}

}  // namespace
