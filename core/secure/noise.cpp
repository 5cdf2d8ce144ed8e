// The Noise IK pattern over X25519, ChaCha20-Poly1305 and BLAKE2b-512, with
// HMAC built by hand over BLAKE2b (its 128-byte block).
#include <cstring>

#include "core/secure/crypto.h"
#include "tesk/base.h"
#include "tesk/secure.h"
#include "core/protocol/wire.h"

namespace {

// The name is shorter than the 64-byte hash, so init copies it straight into h instead of hashing
// it; sizeof minus one leaves out the terminating NUL.
constexpr char kProtocolName[] = "Noise_IK_25519_ChaChaPoly_BLAKE2b";
// BLAKE2b's block size; the 64-byte key fills only half of each pad, so the other half stays plain
// 0x36 or 0x5c.
constexpr size_t kBlock = 128;
// Poly1305 tag length appended after every ciphertext, so an encrypted field of n bytes takes n +
// 16 bytes.
constexpr size_t kTag = 16;

using tesk_crypto::wipe;

// HMAC-BLAKE2b-512 with a 64-byte key over the concatenation of two parts.
void hmac(uint8_t out[64], const uint8_t key[64], const uint8_t *a, size_t a_len, const uint8_t *b = nullptr,
          size_t b_len = 0) {
  uint8_t pad[kBlock];
  uint8_t inner[64];
  tesk_crypto::blake2b_ctx ctx;

  // Inner pass: hash(key ^ ipad || a || b). Empty parts are skipped, so a call with no second part
  // is HMAC over a alone.
  memset(pad, 0x36, sizeof pad);
  for (size_t i = 0; i < 64; ++i) pad[i] ^= key[i];
  tesk_crypto::blake2b_init(&ctx, 64);
  tesk_crypto::blake2b_update(&ctx, pad, sizeof pad);
  if (a_len) tesk_crypto::blake2b_update(&ctx, a, a_len);
  if (b_len) tesk_crypto::blake2b_update(&ctx, b, b_len);
  tesk_crypto::blake2b_final(&ctx, inner);

  // Outer pass: hash(key ^ opad || inner) gives the 64-byte result.
  memset(pad, 0x5c, sizeof pad);
  for (size_t i = 0; i < 64; ++i) pad[i] ^= key[i];
  tesk_crypto::blake2b_init(&ctx, 64);
  tesk_crypto::blake2b_update(&ctx, pad, sizeof pad);
  tesk_crypto::blake2b_update(&ctx, inner, sizeof inner);
  tesk_crypto::blake2b_final(&ctx, out);

  wipe(pad, sizeof pad);
  wipe(inner, sizeof inner);
}

// (t1, t2) from the chaining key and an input; out1 may alias ck.
void hkdf(uint8_t t1[64], uint8_t t2[64], const uint8_t ck[64], const uint8_t *input, size_t len) {
  // Expands as temp = HMAC(ck, input), t1 = HMAC(temp, 0x01), t2 = HMAC(temp, t1 || 0x02).
  static const uint8_t one = 0x01, two = 0x02;
  uint8_t temp[64];
  uint8_t first[64];
  hmac(temp, ck, input, len);
  hmac(first, temp, &one, 1);
  hmac(t2, temp, first, sizeof first, &two, 1);
  // t1 is written only after the single read of ck, which is why mix_dh can pass st->ck as both t1
  // and ck.
  memcpy(t1, first, 64);
  wipe(temp, sizeof temp);
  wipe(first, sizeof first);
}

// h = BLAKE2b(h || data); with len zero h is still rehashed, so even an empty prologue changes h.
void mix_hash(tesk_hs_state *st, const uint8_t *data, size_t len) {
  tesk_crypto::blake2b_ctx ctx;
  tesk_crypto::blake2b_init(&ctx, 64);
  tesk_crypto::blake2b_update(&ctx, st->h, sizeof st->h);
  if (len) tesk_crypto::blake2b_update(&ctx, data, len);
  tesk_crypto::blake2b_final(&ctx, st->h);
}

// MixKey(DH(own, peer)). An all-zero result still updates ck and k, and is reported as -8.
int mix_dh(tesk_hs_state *st, const uint8_t own_secret[32], const uint8_t peer_public[32]) {
  uint8_t dh[32];
  uint8_t t2[64];
  // The x25519 result code is kept, but the key schedule runs on dh either way, so ck and k
  // advance the same on both sides.
  int rc = tesk_crypto::x25519(dh, own_secret, peer_public);
  // The second output's first 32 bytes become the cipher key.
  hkdf(st->ck, t2, st->ck, dh, sizeof dh);
  memcpy(st->k, t2, 32);
  // A fresh key starts its nonce counter at 0.
  st->n = 0;
  wipe(dh, sizeof dh);
  wipe(t2, sizeof t2);
  return rc == 0 ? TESK_OK : TESK_ERR_ZERO_KEY;
}

void encrypt_and_hash(tesk_hs_state *st, const uint8_t *plain, size_t len, uint8_t *out) {
  // Seals under k with nonce n and the whole of h as associated data; the tag lands right after
  // the ciphertext at out + len.
  tesk_aead_encrypt(st->k, st->n, st->h, sizeof st->h, plain, len, out, out + len);
  ++st->n;
  // h absorbs the ciphertext with its tag, not the plaintext, which is also what the reading side
  // hashes.
  mix_hash(st, out, len + kTag);
}

// A bad tag returns -2 and changes neither n nor h.
int decrypt_and_hash(tesk_hs_state *st, const uint8_t *in, size_t len_with_tag, uint8_t *plain) {
  // The ciphertext is everything except the final 16 tag bytes.
  size_t len = len_with_tag - kTag;
  if (tesk_aead_decrypt(st->k, st->n, st->h, sizeof st->h, in, len, in + len, plain) != 0) return TESK_ERR_AUTH;
  ++st->n;
  mix_hash(st, in, len_with_tag);
  return TESK_OK;
}

// Draws or takes the ephemeral key pair.
int make_ephemeral(tesk_hs_state *st, const uint8_t *given) {
  uint8_t secret[32];
  // A supplied secret gives a fixed ephemeral key; otherwise 32 fresh random bytes are drawn, and
  // a random failure leaves st->e untouched.
  if (given) {
    memcpy(secret, given, 32);
  } else if (tesk_random_bytes(secret, sizeof secret) != 0) {
    wipe(secret, sizeof secret);
    return TESK_ERR_RANDOM;
  }
  tesk_keypair_from_secret(&st->e, secret);
  wipe(secret, sizeof secret);
  return TESK_OK;
}

// A failed state keeps its role and nothing secret.
int fail(tesk_hs_state *st, int rc) {
  // The role survives the wipe so in_state still matches this side's role but sees FAILED,
  // refusing every later step.
  uint8_t role = st->role;
  wipe(st, sizeof *st);
  st->role = role;
  st->state = TESK_HS_FAILED;
  return rc;
}

// Checking role and state together fixes the call order: init, then write1 and read2 for the
// initiator, read1 and write2 for the responder.
bool in_state(const tesk_hs_state *st, uint8_t role, uint8_t state) {
  return st && st->role == role && st->state == state;
}

}  // namespace

int tesk_noise_ik_init(tesk_hs_state *st, int initiator, const uint8_t *prologue, size_t prologue_len,
                       const tesk_keypair *own, const uint8_t *peer_static) {
  // Only the initiator needs the peer's static key up front; a prologue of length zero may be
  // null.
  if (!st || !own || (initiator && !peer_static) || (prologue_len && !prologue)) return TESK_ERR_MALFORMED;
  wipe(st, sizeof *st);
  st->role = initiator ? TESK_HS_INITIATOR : TESK_HS_RESPONDER;
  memcpy(st->h, kProtocolName, sizeof kProtocolName - 1);
  memcpy(st->ck, st->h, sizeof st->ck);
  mix_hash(st, prologue, prologue_len);
  // Both roles hash the responder's static key as the pre-message, so h matches before the first
  // message.
  st->s = *own;
  if (initiator) {
    memcpy(st->rs, peer_static, 32);
    mix_hash(st, st->rs, 32);
  } else {
    // The responder's static key is the pre-message the initiator already holds.
    mix_hash(st, st->s.public_key, 32);
  }
  st->state = TESK_HS_READY;
  return TESK_OK;
}

// -> e, es, s, ss
int tesk_noise_ik_write1(tesk_hs_state *st, const uint8_t *ephemeral_secret, const uint8_t *payload,
                         size_t payload_len, uint8_t *out, size_t capacity, size_t *out_len) {
  if (out_len) *out_len = 0;
  if (!in_state(st, TESK_HS_INITIATOR, TESK_HS_READY)) return TESK_ERR_STATE;
  if (!out || !out_len || (payload_len && !payload)) return TESK_ERR_MALFORMED;
  // Layout: e (32), encrypted static key (32 + 16), encrypted payload (payload_len + 16); a
  // 10-byte payload needs 106 bytes.
  if (capacity < 96 + payload_len) return TESK_ERR_BUFFER;
  int rc = make_ephemeral(st, ephemeral_secret);
  if (rc != 0) return rc;

  memcpy(out, st->e.public_key, 32);
  mix_hash(st, st->e.public_key, 32);
  // es: own ephemeral with the responder's static key; its key encrypts the initiator's static
  // key.
  if (mix_dh(st, st->e.secret, st->rs) != 0) return fail(st, TESK_ERR_ZERO_KEY);
  encrypt_and_hash(st, st->s.public_key, 32, out + 32);
  // ss: both static keys; its key encrypts the payload.
  if (mix_dh(st, st->s.secret, st->rs) != 0) return fail(st, TESK_ERR_ZERO_KEY);
  encrypt_and_hash(st, payload, payload_len, out + 80);
  *out_len = 96 + payload_len;
  st->state = TESK_HS_FIRST_DONE;
  return TESK_OK;
}

int tesk_noise_ik_read1(tesk_hs_state *st, const uint8_t *msg, size_t len, uint8_t *payload,
                        size_t payload_capacity, size_t *payload_len) {
  if (payload_len) *payload_len = 0;
  if (!in_state(st, TESK_HS_RESPONDER, TESK_HS_READY)) return TESK_ERR_STATE;
  // e and the encrypted static key must be present; any longer message carries payload bytes and
  // so needs a buffer.
  if (!msg || len < 96 || !payload_len || (len > 96 && !payload)) return TESK_ERR_MALFORMED;
  // len - 96 cannot wrap here because len >= 96 was checked just above.
  if (payload_capacity < len - 96) return TESK_ERR_BUFFER;
  st->state = TESK_HS_FAILED;  // until the end succeeds

  memcpy(st->re, msg, 32);
  mix_hash(st, st->re, 32);
  // The responder mirrors write1: its side of es is DH(s, re), then the static key is decrypted
  // and ss follows.
  if (mix_dh(st, st->s.secret, st->re) != 0) return fail(st, TESK_ERR_ZERO_KEY);
  uint8_t rs[32];
  if (decrypt_and_hash(st, msg + 32, 48, rs) != 0) return fail(st, TESK_ERR_AUTH);
  memcpy(st->rs, rs, 32);
  if (mix_dh(st, st->s.secret, st->rs) != 0) return fail(st, TESK_ERR_ZERO_KEY);
  // From offset 80 on is the payload with its tag; an empty payload is just the 16-byte tag.
  if (decrypt_and_hash(st, msg + 80, len - 80, payload) != 0) return fail(st, TESK_ERR_AUTH);
  *payload_len = len - 96;
  st->state = TESK_HS_FIRST_DONE;
  return TESK_OK;
}

// <- e, ee, se
int tesk_noise_ik_write2(tesk_hs_state *st, const uint8_t *ephemeral_secret, const uint8_t *payload,
                         size_t payload_len, uint8_t *out, size_t capacity, size_t *out_len) {
  if (out_len) *out_len = 0;
  if (!in_state(st, TESK_HS_RESPONDER, TESK_HS_FIRST_DONE)) return TESK_ERR_STATE;
  if (!out || !out_len || (payload_len && !payload)) return TESK_ERR_MALFORMED;
  // Layout: e (32) then the encrypted payload with its tag, so an empty payload gives 48 bytes.
  if (capacity < 48 + payload_len) return TESK_ERR_BUFFER;
  int rc = make_ephemeral(st, ephemeral_secret);
  if (rc != 0) return rc;

  memcpy(out, st->e.public_key, 32);
  mix_hash(st, st->e.public_key, 32);
  // Both results are taken before either is checked, so ck and k always pass through ee and then
  // se.
  int ee = mix_dh(st, st->e.secret, st->re);
  int se = mix_dh(st, st->e.secret, st->rs);
  if (ee != 0 || se != 0) return fail(st, TESK_ERR_ZERO_KEY);
  encrypt_and_hash(st, payload, payload_len, out + 32);
  *out_len = 48 + payload_len;
  st->state = TESK_HS_COMPLETE;
  return TESK_OK;
}

int tesk_noise_ik_read2(tesk_hs_state *st, const uint8_t *msg, size_t len, uint8_t *payload,
                        size_t payload_capacity, size_t *payload_len) {
  if (payload_len) *payload_len = 0;
  if (!in_state(st, TESK_HS_INITIATOR, TESK_HS_FIRST_DONE)) return TESK_ERR_STATE;
  // e plus one tag is the minimum, so len - 48 below cannot wrap.
  if (!msg || len < 48 || !payload_len || (len > 48 && !payload)) return TESK_ERR_MALFORMED;
  if (payload_capacity < len - 48) return TESK_ERR_BUFFER;

  // Work on a copy, so a forged or damaged answer leaves the state as it was.
  tesk_hs_state work = *st;
  int rc = TESK_OK;
  memcpy(work.re, msg, 32);
  mix_hash(&work, work.re, 32);
  // The initiator's side of ee and se, DH(e, re) and DH(s, re), matches the responder's DH(e, re)
  // and DH(e, rs).
  int ee = mix_dh(&work, work.e.secret, work.re);
  int se = mix_dh(&work, work.s.secret, work.re);
  if (ee != 0 || se != 0) {
    rc = TESK_ERR_ZERO_KEY;
  } else {
    rc = decrypt_and_hash(&work, msg + 32, len - 32, payload);
  }
  // Only success copies the work state back and sets the payload length; on error st stays
  // FIRST_DONE, so the genuine answer can still be read.
  if (rc == TESK_OK) {
    work.state = TESK_HS_COMPLETE;
    *st = work;
    *payload_len = len - 48;
  }
  // The copy holds keys, so it is wiped whether or not it was kept.
  wipe(&work, sizeof work);
  return rc;
}

void tesk_noise_split(const tesk_hs_state *st, uint8_t first_key[32], uint8_t second_key[32]) {
  uint8_t t1[64], t2[64];
  // Split with empty input; st is only read, so ck stays in the state afterwards.
  hkdf(t1, t2, st->ck, nullptr, 0);
  memcpy(first_key, t1, 32);
  memcpy(second_key, t2, 32);
  wipe(t1, sizeof t1);
  wipe(t2, sizeof t2);
}
