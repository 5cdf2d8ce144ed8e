/*
 * Exercises the Noise IK handshake and the framed hello and response messages built on it. A
 * published vector drives the low-level noise functions byte for byte. A fixed viewer and host
 * then run full handshakes in four hello variants, checking message lengths, reported info,
 * crossed session keys and sealed traffic. The remaining tests feed truncated, malformed, forged
 * and low-order messages and check each error code. They also check that a host's state is wiped
 * on failure, while a viewer's state stays as it was until a valid response arrives. One test
 * swaps in a random source that forces zero session ids.
 */
#include <gtest/gtest.h>
#include <tesk.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/test_vectors.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zz_test::unhex;

// A secret of 32 equal bytes gives each party a fixed, reproducible identity.
tesk_keypair key_from(uint8_t fill) {
  uint8_t secret[32];
  memset(secret, fill, sizeof secret);
  tesk_keypair k;
  tesk_keypair_from_secret(&k, secret);
  return k;
}

bool all_zero(const void *p, size_t n) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

TEST(NoiseVector, IkMatchesPublishedVector) {
  auto blocks = zz_test::read_vectors("noise_ik_25519_chachapoly_blake2b.txt");
  // The vector file must hold exactly one block, which covers a whole session.
  ASSERT_EQ(blocks.size(), 1u);
  auto &v = blocks[0];
  Bytes prologue = unhex(v["prologue"]);
  tesk_keypair init_static, resp_static;
  tesk_keypair_from_secret(&init_static, unhex(v["init_static"]).data());
  tesk_keypair_from_secret(&resp_static, unhex(v["resp_static"]).data());
  // The vector's init_remote_static must equal the public key derived from resp_static, which
  // checks that tesk_keypair_from_secret derives public keys as the vector does.
  ASSERT_EQ(Bytes(resp_static.public_key, resp_static.public_key + 32), unhex(v["init_remote_static"]));

  tesk_hs_state ini, res;
  ASSERT_EQ(tesk_noise_ik_init(&ini, 1, prologue.data(), prologue.size(), &init_static,
                               unhex(v["init_remote_static"]).data()),
            0);
  // The responder is given no remote static key; it learns the initiator's key from message 1, as
  // the check on res.rs confirms.
  ASSERT_EQ(tesk_noise_ik_init(&res, 0, prologue.data(), prologue.size(), &resp_static, nullptr), 0);

  Bytes p0 = unhex(v["msg0_payload"]), msg(200), got(200);
  size_t n = 0, pn = 0;
  // Passing the vector's ephemeral secret makes the first message deterministic, so it can be
  // compared with the published ciphertext.
  ASSERT_EQ(tesk_noise_ik_write1(&ini, unhex(v["init_ephemeral"]).data(), p0.data(), p0.size(), msg.data(),
                                 msg.size(), &n),
            0);
  EXPECT_EQ(Bytes(msg.begin(), msg.begin() + long(n)), unhex(v["msg0_ciphertext"]));
  ASSERT_EQ(tesk_noise_ik_read1(&res, msg.data(), n, got.data(), got.size(), &pn), 0);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + long(pn)), p0);
  EXPECT_EQ(Bytes(res.rs, res.rs + 32), unhex(v["derived_init_static_public"]));

  Bytes p1 = unhex(v["msg1_payload"]);
  ASSERT_EQ(tesk_noise_ik_write2(&res, unhex(v["resp_ephemeral"]).data(), p1.data(), p1.size(), msg.data(),
                                 msg.size(), &n),
            0);
  EXPECT_EQ(Bytes(msg.begin(), msg.begin() + long(n)), unhex(v["msg1_ciphertext"]));
  ASSERT_EQ(tesk_noise_ik_read2(&ini, msg.data(), n, got.data(), got.size(), &pn), 0);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + long(pn)), p1);
  EXPECT_EQ(ini.state, TESK_HS_COMPLETE);
  EXPECT_EQ(res.state, TESK_HS_COMPLETE);
  EXPECT_EQ(Bytes(ini.h, ini.h + 64), unhex(v["handshake_hash"]));
  EXPECT_EQ(Bytes(res.h, res.h + 64), unhex(v["handshake_hash"]));

  uint8_t k1[32], k2[32], r1[32], r2[32];
  // The first key encrypts initiator-to-responder traffic and the second the reverse. Both sides
  // must derive the same pair in the same order.
  tesk_noise_split(&ini, k1, k2);
  tesk_noise_split(&res, r1, r2);
  EXPECT_EQ(Bytes(k1, k1 + 32), unhex(v["derived_cipher_key_init_to_resp"]));
  EXPECT_EQ(Bytes(k2, k2 + 32), unhex(v["derived_cipher_key_resp_to_init"]));
  EXPECT_EQ(memcmp(k1, r1, 32), 0);
  EXPECT_EQ(memcmp(k2, r2, 32), 0);

  // Transport messages alternate, each direction counting from 0, empty associated data.
  uint64_t counters[2] = {0, 0};
  // Messages from index 2 on alternate sides: even indexes use k1 and odd ones k2, each with its
  // own counter used as the nonce and then incremented. For example, message 2 uses k1 with nonce
  // 0, message 3 uses k2 with nonce 0, and message 4 uses k1 with nonce 1.
  for (int i = 2; i < std::stoi(v["msg_count"]); ++i) {
    Bytes plain = unhex(v["msg" + std::to_string(i) + "_payload"]);
    Bytes want = unhex(v["msg" + std::to_string(i) + "_ciphertext"]);
    Bytes cipher(plain.size() + 16);
    const uint8_t *key = i % 2 == 0 ? k1 : k2;
    // The 16-byte tag is written right after the ciphertext, which matches the vector's layout.
    tesk_aead_encrypt(key, counters[i % 2]++, nullptr, 0, plain.data(), plain.size(), cipher.data(),
                      cipher.data() + plain.size());
    EXPECT_EQ(cipher, want) << "message " << i;
  }
}

// One viewer and one host with fixed identities.
struct Parties {
  // Each test constructs fresh Parties, so the handshake states start zeroed.
  tesk_keypair viewer = key_from(0x11);
  tesk_keypair host = key_from(0x22);
  tesk_hs_state vs{};
  tesk_hs_state hs{};
};

enum class Variant { V1, V2Named, V2Unnamed, Pass };

TEST(Handshake, BothSidesAgreeInEveryVariant) {
  const Bytes pass(200, 0x5a);
  for (Variant variant : {Variant::V1, Variant::V2Named, Variant::V2Unnamed, Variant::Pass}) {
    SCOPED_TRACE(int(variant));
    Parties p;
    Bytes hello(600), resp(200);
    size_t hello_len = 0, resp_len = 0;
    int rc = 0;
    switch (variant) {
      case Variant::V1:
        rc = tesk_hs_client_start(&p.vs, &p.viewer, p.host.public_key, 77, hello.data(), hello.size(), &hello_len);
        // Hello sizes: V1 is 112 bytes, a V2 hello is 114 plus its name cut to 63 bytes (177
        // here), and a pass hello is 112 plus the pass length.
        EXPECT_EQ(hello_len, 112u);
        break;
      case Variant::V2Named:
        rc = tesk_hs_client_start2(&p.vs, &p.viewer, p.host.public_key, 77, 0x101,
                                   "a viewer whose name is far longer than sixty-three bytes, so it is cut",
                                   hello.data(), hello.size(), &hello_len);
        EXPECT_EQ(hello_len, 114u + 63);
        break;
      case Variant::V2Unnamed:
        rc = tesk_hs_client_start2(&p.vs, &p.viewer, p.host.public_key, 77, 0, "", hello.data(), hello.size(),
                                   &hello_len);
        EXPECT_EQ(hello_len, 114u);
        break;
      case Variant::Pass:
        rc = tesk_hs_client_start_pass(&p.vs, &p.viewer, p.host.public_key, 77, pass.data(), pass.size(),
                                       hello.data(), hello.size(), &hello_len);
        EXPECT_EQ(hello_len, 112u + pass.size());
        break;
    }
    ASSERT_EQ(rc, 0);
    // Header byte 2 is the message type: 87 for a pass hello and 88 for the others.
    EXPECT_EQ(hello[2], variant == Variant::Pass ? 87 : 88);

    uint8_t viewer_key[32];
    tesk_hs_info hinfo;
    if (variant == Variant::Pass) {
      uint8_t got_pass[TESK_HS_PASS_MAX];
      size_t got_len = 0;
      uint64_t ts = 0;
      ASSERT_EQ(tesk_hs_host_read_pass(&p.hs, &p.host, hello.data(), hello_len, viewer_key, &ts, got_pass,
                                       &got_len),
                0);
      EXPECT_EQ(ts, 77u);
      EXPECT_EQ(Bytes(got_pass, got_pass + got_len), pass);
    } else {
      ASSERT_EQ(tesk_hs_host_read2(&p.hs, &p.host, hello.data(), hello_len, viewer_key, &hinfo), 0);
      EXPECT_EQ(hinfo.timestamp, 77u);
      EXPECT_EQ(hinfo.version, variant == Variant::V1 ? 1u : 2u);
      if (variant == Variant::V2Named) {
        // Flags 0x101 were sent, but the host reports only 0x01.
        EXPECT_EQ(hinfo.flags, 0x01);  // the low byte of the flags
        EXPECT_EQ(std::string(hinfo.name), std::string("a viewer whose name is far longer than sixty-three bytes, so it is cut").substr(0, 63));
      }
    }
    EXPECT_EQ(memcmp(viewer_key, p.viewer.public_key, 32), 0);

    tesk_session host_session, viewer_session;
    bool named = variant == Variant::V2Named;
    // A named response is 70 bytes and an unnamed one 60. The viewer reports version 2 only for
    // the named response, even after a V2 hello.
    ASSERT_EQ(tesk_hs_host_respond2(&p.hs, 0x01020304, named ? "the host" : nullptr, resp.data(), resp.size(),
                                    &resp_len, &host_session),
              0);
    EXPECT_EQ(resp_len, named ? 70u : 60u);
    // On success the host's handshake state is fully zeroed, as the viewer's is after finishing.
    EXPECT_TRUE(all_zero(&p.hs, sizeof p.hs));  // the host's state is wiped

    tesk_hs_info vinfo;
    ASSERT_EQ(tesk_hs_client_finish2(&p.vs, resp.data(), resp_len, &viewer_session, &vinfo), 0);
    EXPECT_TRUE(all_zero(&p.vs, sizeof p.vs));
    EXPECT_EQ(vinfo.version, named ? 2u : 1u);
    if (named) {
      EXPECT_STREQ(vinfo.name, "the host");
    }

    EXPECT_EQ(viewer_session.id, 0x01020304u);
    EXPECT_EQ(host_session.id, 0x01020304u);
    EXPECT_EQ(viewer_session.initiator, 1);
    EXPECT_EQ(host_session.initiator, 0);
    // Each side's send key is the other's receive key, and the two directions use different keys.
    EXPECT_EQ(memcmp(viewer_session.send_key, host_session.receive_key, 32), 0);
    EXPECT_EQ(memcmp(viewer_session.receive_key, host_session.send_key, 32), 0);
    EXPECT_NE(memcmp(viewer_session.send_key, viewer_session.receive_key, 32), 0);
    EXPECT_EQ(memcmp(viewer_session.handshake_hash, host_session.handshake_hash, 64), 0);
    EXPECT_EQ(memcmp(viewer_session.peer_key, p.host.public_key, 32), 0);
    EXPECT_EQ(memcmp(host_session.peer_key, p.viewer.public_key, 32), 0);

    // The keys carry packets both ways, and a replay is refused.
    uint8_t plain[12] = {0x50, 1, 3, 0, 0, 0, 0, 0, 'p', 'i', 'n', 'g'}, sealed[36], back[36];
    size_t n = 0;
    ASSERT_EQ(tesk_seal(&viewer_session, plain, 12, sealed, sizeof sealed), 36u);
    EXPECT_EQ(tesk_open(&host_session, sealed, 36, back, sizeof back, &n), 0);
    EXPECT_EQ(tesk_open(&host_session, sealed, 36, back, sizeof back, &n), TESK_ERR_REPLAY);
    ASSERT_EQ(tesk_seal(&host_session, plain, 12, sealed, sizeof sealed), 36u);
    EXPECT_EQ(tesk_open(&viewer_session, sealed, 36, back, sizeof back, &n), 0);
  }
}

// A hello encrypted to another host's key fails with TESK_ERR_AUTH. The host state is wiped and
// the info reports version 0.
TEST(Handshake, WrongHostKeyFailsAuthenticationAndWipes) {
  Parties p;
  tesk_keypair other = key_from(0x33);
  uint8_t hello[112];
  size_t len = 0;
  ASSERT_EQ(tesk_hs_client_start(&p.vs, &p.viewer, other.public_key, 1, hello, sizeof hello, &len), 0);
  uint8_t key[32];
  tesk_hs_info info;
  EXPECT_EQ(tesk_hs_host_read2(&p.hs, &p.host, hello, len, key, &info), TESK_ERR_AUTH);
  EXPECT_TRUE(all_zero(&p.hs, sizeof p.hs));
  EXPECT_EQ(info.version, 0u);
}

TEST(Handshake, HelloFramingRefusals) {
  Parties p;
  uint8_t good[200];
  size_t len = 0;
  ASSERT_EQ(tesk_hs_client_start(&p.vs, &p.viewer, p.host.public_key, 1, good, sizeof good, &len), 0);
  // Copies the 200-byte buffer of a good hello, sets one byte and cuts or extends it to the given
  // length. The valid hello is 112 bytes.
  auto with = [&](size_t at, uint8_t value, size_t length) {
    Bytes b(good, good + 200);
    b[at] = value;
    b.resize(length);
    return b;
  };
  struct Case {
    const char *what;
    Bytes msg;
  } cases[] = {
      {"113 bytes", with(0, 0x50, 113)},
      {"178 bytes", with(0, 0x50, 178)},
      {"7 bytes", with(0, 0x50, 7)},
      {"wrong magic", with(0, 0x51, 112)},
      {"sealed version", with(1, 2, 112)},
      {"response type", with(2, 89, 112)},
      {"flags set", with(3, 1, 112)},
      {"session set", with(7, 1, 112)},
  };
  for (auto &c : cases) {
    tesk_hs_info info;
    uint64_t ts = 9;
    // Both read entry points refuse the same framing faults with TESK_ERR_MALFORMED before any key
    // work, so a null key output is never reached.
    EXPECT_EQ(tesk_hs_host_read2(&p.hs, &p.host, c.msg.data(), c.msg.size(), nullptr, &info), TESK_ERR_MALFORMED)
        << c.what;
    EXPECT_EQ(tesk_hs_host_read(&p.hs, &p.host, c.msg.data(), c.msg.size(), nullptr, &ts), TESK_ERR_MALFORMED)
        << c.what;
  }
  uint8_t reject[9];
  uint8_t reason = 0;
  // A reject needs 9 bytes, so an 8-byte buffer yields 0. The reject carries the header with type
  // 90 and zeros, then the reason in byte 8. Decoding refuses a short reject or a nonzero byte 4.
  EXPECT_EQ(tesk_hs_encode_reject(reject, 8, 1), 0u);
  ASSERT_EQ(tesk_hs_encode_reject(reject, 9, TESK_REJECT_PASS_NOT_NOW), 9u);
  EXPECT_EQ(Bytes(reject, reject + 9), (Bytes{0x50, 1, 90, 0, 0, 0, 0, 0, 6}));
  EXPECT_EQ(tesk_hs_decode_reject(reject, 9, &reason), 0);
  EXPECT_EQ(reason, 6);
  EXPECT_EQ(tesk_hs_decode_reject(reject, 8, &reason), TESK_ERR_MALFORMED);
  reject[4] = 1;
  EXPECT_EQ(tesk_hs_decode_reject(reject, 9, &reason), TESK_ERR_MALFORMED);
}

// Builds a first message by hand: any prologue, type and payload.
Bytes raw_hello(Parties &p, const char *prologue, uint8_t type, const Bytes &payload) {
  // The hello is written by a fresh initiator state under the given prologue. Only header bytes 0
  // to 2 are set; bytes 3 to 7 stay zero, and the noise message fills 96 bytes plus the payload.
  tesk_hs_state st;
  EXPECT_EQ(tesk_noise_ik_init(&st, 1, reinterpret_cast<const uint8_t *>(prologue), strlen(prologue), &p.viewer,
                               p.host.public_key),
            0);
  Bytes out(8 + 96 + payload.size());
  out[0] = 0x50;
  out[1] = 1;
  out[2] = type;
  size_t n = 0;
  EXPECT_EQ(tesk_noise_ik_write1(&st, nullptr, payload.data(), payload.size(), out.data() + 8, out.size() - 8, &n),
            0);
  return out;
}

TEST(Handshake, HelloPayloadAndPrologueChecks) {
  Parties p;
  // The payload is 8 bytes, then 2 bytes whose second holds the name length 5, then 5 name bytes.
  // Setting that byte to 4 makes the lengths disagree, which must give TESK_ERR_MALFORMED.
  Bytes v2_payload(8 + 2 + 5, 0);
  v2_payload[9] = 5;
  uint8_t key[32], pass[TESK_HS_PASS_MAX];
  size_t pass_len = 0;
  uint64_t ts = 0;
  tesk_hs_info info;
  {
    SCOPED_TRACE("length byte that does not match");
    Bytes bad = v2_payload;
    bad[9] = 4;
    Bytes msg = raw_hello(p, tesk_prologue, 88, bad);
    EXPECT_EQ(tesk_hs_host_read2(&p.hs, &p.host, msg.data(), msg.size(), key, &info), TESK_ERR_MALFORMED);
    EXPECT_TRUE(all_zero(&p.hs, sizeof p.hs));
  }
  {
    SCOPED_TRACE("pass prologue under the plain type");
    Bytes msg = raw_hello(p, tesk_prologue_pass, 88, v2_payload);
    // The prologue enters the handshake hash, so a prologue that does not match the type fails
    // decryption with TESK_ERR_AUTH rather than a framing error.
    EXPECT_EQ(tesk_hs_host_read2(&p.hs, &p.host, msg.data(), msg.size(), key, &info), TESK_ERR_AUTH);
  }
  {
    SCOPED_TRACE("plain prologue under the pass type");
    Bytes msg = raw_hello(p, tesk_prologue, 87, v2_payload);
    EXPECT_EQ(tesk_hs_host_read_pass(&p.hs, &p.host, msg.data(), msg.size(), key, &ts, pass, &pass_len),
              TESK_ERR_AUTH);
  }
  {
    SCOPED_TRACE("pass lengths");
    Bytes big(381, 1), out(600);
    size_t len = 0;
    // Pass lengths of 0 and 381 are refused, while 380 is accepted. A 380-byte pass needs 112 +
    // 380 = 492 bytes of output, so 491 gives TESK_ERR_BUFFER.
    EXPECT_EQ(tesk_hs_client_start_pass(&p.vs, &p.viewer, p.host.public_key, 1, big.data(), 0, out.data(),
                                        out.size(), &len),
              TESK_ERR_MALFORMED);
    EXPECT_EQ(tesk_hs_client_start_pass(&p.vs, &p.viewer, p.host.public_key, 1, big.data(), 381, out.data(),
                                        out.size(), &len),
              TESK_ERR_MALFORMED);
    EXPECT_EQ(tesk_hs_client_start_pass(&p.vs, &p.viewer, p.host.public_key, 1, big.data(), 380, out.data(), 491,
                                        &len),
              TESK_ERR_BUFFER);
    ASSERT_EQ(tesk_hs_client_start_pass(&p.vs, &p.viewer, p.host.public_key, 1, big.data(), 380, out.data(),
                                        out.size(), &len),
              0);
    EXPECT_EQ(len, 492u);
    ASSERT_EQ(tesk_hs_host_read_pass(&p.hs, &p.host, out.data(), len, key, &ts, pass, &pass_len), 0);
    EXPECT_EQ(pass_len, 380u);
  }
}

// A host that has read a hello, ready to answer it.
struct Answered : Parties {
  // After construction the host has read a V1 hello with timestamp 5 and can respond, and the
  // viewer is waiting for the response.
  Bytes hello = Bytes(200);
  Answered() {
    size_t len = 0;
    EXPECT_EQ(tesk_hs_client_start(&vs, &viewer, host.public_key, 5, hello.data(), hello.size(), &len), 0);
    hello.resize(len);
    EXPECT_EQ(tesk_hs_host_read(&hs, &host, hello.data(), len, nullptr, nullptr), 0);
  }
  // A response with any payload and any header session.
  Bytes raw_response(const Bytes &payload, uint32_t header_session) {
    // Writing on a copy keeps a.hs usable for the genuine response later. The header holds type 89
    // and the session id in native byte order at bytes 4 to 7, followed by 48 noise bytes and the
    // payload.
    tesk_hs_state copy = hs;
    Bytes out(8 + 48 + payload.size());
    out[0] = 0x50;
    out[1] = 1;
    out[2] = 89;
    memcpy(out.data() + 4, &header_session, 4);
    size_t n = 0;
    EXPECT_EQ(tesk_noise_ik_write2(&copy, nullptr, payload.data(), payload.size(), out.data() + 8, out.size() - 8,
                                   &n),
              0);
    return out;
  }
};

TEST(Handshake, ForgedResponsesLeaveTheViewerStateIntact) {
  Answered a;
  tesk_hs_state before = a.vs;
  tesk_session session;
  struct Case {
    const char *what;
    Bytes msg;
    int rc;
    bool v2;
  } cases[] = {
      {"payload id differs from header", a.raw_response({1, 0, 0, 0}, 2), TESK_ERR_AUTH, false},
      {"payload id 0", a.raw_response({0, 0, 0, 0}, 0), TESK_ERR_AUTH, false},
      {"v2 length byte wrong", a.raw_response({1, 0, 0, 0, 0, 3, 'a', 'b'}, 1), TESK_ERR_AUTH, true},
      {"v2 too short", a.raw_response({1, 0, 0, 0, 0, 0, 'a'}, 1), TESK_ERR_AUTH, true},
      {"59 bytes", Bytes(59, 0x50), TESK_ERR_MALFORMED, false},
      {"61 bytes", Bytes(61, 0x50), TESK_ERR_MALFORMED, true},
      {"126 bytes", Bytes(126, 0x50), TESK_ERR_MALFORMED, true},
  };
  for (auto &c : cases) {
    if (c.v2) {
      EXPECT_EQ(tesk_hs_client_finish2(&a.vs, c.msg.data(), c.msg.size(), &session, nullptr), c.rc) << c.what;
    } else {
      EXPECT_EQ(tesk_hs_client_finish(&a.vs, c.msg.data(), c.msg.size(), &session), c.rc) << c.what;
    }
    // Every refused response leaves the viewer state byte for byte as before, so a genuine
    // response can still finish the handshake.
    EXPECT_EQ(memcmp(&before, &a.vs, sizeof before), 0) << c.what;
  }

  uint8_t resp[60];
  size_t len = 0;
  tesk_session host_session;
  ASSERT_EQ(tesk_hs_host_respond(&a.hs, 9, resp, sizeof resp, &len, &host_session), 0);
  // Flipping bit 0x20 in any byte after the 8-byte header must fail authentication. The header
  // itself is not flipped here.
  for (size_t at = 8; at < len; ++at) {  // a flip anywhere after the header
    uint8_t bad[60];
    memcpy(bad, resp, 60);
    bad[at] ^= 0x20;
    ASSERT_EQ(tesk_hs_client_finish2(&a.vs, bad, 60, &session, nullptr), TESK_ERR_AUTH) << at;
    ASSERT_EQ(memcmp(&before, &a.vs, sizeof before), 0) << at;
  }
  ASSERT_EQ(tesk_hs_client_finish(&a.vs, resp, len, &session), 0);
  EXPECT_EQ(memcmp(session.receive_key, host_session.send_key, 32), 0);
  // A successful finish wipes the viewer state, so the same response offered again fails with
  // TESK_ERR_STATE.
  EXPECT_EQ(tesk_hs_client_finish(&a.vs, resp, len, &session), TESK_ERR_STATE);  // a replayed response
}

TEST(Handshake, StateAndCapacityChecks) {
  Answered a;
  uint8_t out[200];
  size_t len = 0, pn = 0;
  tesk_session session;
  tesk_hs_state before = a.hs;
  // A plain response needs 60 bytes, and a response named "abc" needs more than 64. A buffer that
  // is too small leaves the host state untouched.
  EXPECT_EQ(tesk_hs_host_respond(&a.hs, 1, out, 59, &len, &session), TESK_ERR_BUFFER);
  EXPECT_EQ(tesk_hs_host_respond2(&a.hs, 1, "abc", out, 64, &len, &session), TESK_ERR_BUFFER);
  EXPECT_EQ(memcmp(&before, &a.hs, sizeof before), 0);
  // The host state belongs to a responder, which cannot read message 2. The viewer state has
  // already written message 1, so writing it again is refused.
  EXPECT_EQ(tesk_noise_ik_read2(&a.hs, out, 60, out, 60, &pn), TESK_ERR_STATE);  // a responder
  EXPECT_EQ(tesk_noise_ik_write1(&a.vs, nullptr, nullptr, 0, out, 200, &len), TESK_ERR_STATE);  // written already
  // A V1 hello needs 112 bytes and a V2 hello named "ab" needs 116, so one byte fewer gives
  // TESK_ERR_BUFFER.
  EXPECT_EQ(tesk_hs_client_start(&a.vs, &a.viewer, a.host.public_key, 1, out, 111, &len), TESK_ERR_BUFFER);
  EXPECT_EQ(tesk_hs_client_start2(&a.vs, &a.viewer, a.host.public_key, 1, 0, "ab", out, 115, &len),
            TESK_ERR_BUFFER);
}

// Returns zeros for the first two 4-byte draws: the session id must be drawn again.
struct ZeroIdsFirst {
  // Only 4-byte draws are zeroed, and only the first two of them; every other draw returns 0x42
  // bytes and reports success.
  int zero_draws = 2;
  tesk_random_source source{&fill, this};
  static int fill(void *user, void *buf, size_t len) {
    auto *self = static_cast<ZeroIdsFirst *>(user);
    if (len == 4 && self->zero_draws > 0) {
      --self->zero_draws;
      memset(buf, 0, len);
      return 0;
    }
    memset(buf, 0x42, len);
    return 0;
  }
};

TEST(Handshake, SessionIdIsNeverZero) {
  Answered a;
  ZeroIdsFirst zeros;
  tesk_set_random_source(&zeros.source);
  uint8_t resp[60];
  size_t len = 0;
  tesk_session session;
  int rc = tesk_hs_host_respond(&a.hs, 0, resp, sizeof resp, &len, &session);
  // The default source is restored before any assertion, so a failing check cannot leave the fake
  // source installed for later tests.
  tesk_set_random_source(nullptr);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(zeros.zero_draws, 0);
  // Both zero draws were used up, so the id comes from the third draw, all 0x42 bytes.
  EXPECT_EQ(session.id, 0x42424242u);
}

TEST(Handshake, AllZeroDiffieHellmanIsRefused) {
  Parties p;
  const uint8_t low_order[32] = {1};  // u = 1 has order 4
  uint8_t out[200];
  size_t len = 0;
  // The low-order host key is refused before anything is written, so the reported length stays 0.
  EXPECT_EQ(tesk_hs_client_start(&p.vs, &p.viewer, low_order, 1, out, sizeof out, &len), TESK_ERR_ZERO_KEY);
  EXPECT_EQ(len, 0u);

  // A hello whose ephemeral key is a low-order point.
  ASSERT_EQ(tesk_hs_client_start(&p.vs, &p.viewer, p.host.public_key, 1, out, sizeof out, &len), 0);
  // Bytes 8 to 39, right after the header, are overwritten with zeros in place of the ephemeral
  // key.
  memset(out + 8, 0, 32);
  EXPECT_EQ(tesk_hs_host_read(&p.hs, &p.host, out, len, nullptr, nullptr), TESK_ERR_ZERO_KEY);
  EXPECT_TRUE(all_zero(&p.hs, sizeof p.hs));

  // A response whose ephemeral key is a low-order point leaves the viewer's state as it was.
  tesk_hs_state before = p.vs;
  // A 60-byte response with header session 1 and an all-zero body carries an all-zero ephemeral
  // key.
  uint8_t resp[60] = {0x50, 1, 89, 0, 1, 0, 0, 0};
  tesk_session session;
  EXPECT_EQ(tesk_hs_client_finish(&p.vs, resp, 60, &session), TESK_ERR_ZERO_KEY);
  EXPECT_EQ(memcmp(&before, &p.vs, sizeof before), 0);
}

}  // namespace
