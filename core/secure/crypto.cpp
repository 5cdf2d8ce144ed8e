// The cryptographic primitives over libsodium.
#include "core/secure/crypto.h"

#include <cstring>

namespace tesk_crypto {
namespace {
// libsodium picks its fastest implementations here; done before main().
const bool g_sodium_ready = sodium_init() >= 0;
}  // namespace

// A key_len of 0 passes a null key, giving unkeyed BLAKE2b; out_len is kept in ctx because
// blake2b_final needs it to know how many bytes to write.
void blake2b_init(blake2b_ctx *ctx, size_t out_len, const uint8_t *key, size_t key_len) {
  (void)g_sodium_ready;
  ctx->out_len = out_len;
  crypto_generichash_blake2b_init(&ctx->state, key_len ? key : nullptr, key_len, out_len);
}

void blake2b_update(blake2b_ctx *ctx, const void *data, size_t len) {
  crypto_generichash_blake2b_update(&ctx->state, static_cast<const uint8_t *>(data), len);
}

void blake2b_final(blake2b_ctx *ctx, uint8_t *out) {
  crypto_generichash_blake2b_final(&ctx->state, out, ctx->out_len);
  // The state is wiped, so ctx must go through blake2b_init again before any reuse.
  sodium_memzero(ctx, sizeof *ctx);
}

void blake2b(uint8_t *out, size_t out_len, const void *data, size_t len, const uint8_t *key, size_t key_len) {
  crypto_generichash_blake2b(out, out_len, static_cast<const uint8_t *>(data), len, key_len ? key : nullptr,
                             key_len);
}

void sha512(uint8_t out[64], const void *data, size_t len) {
  crypto_hash_sha512(out, static_cast<const uint8_t *>(data), len);
}
void sha512_init(sha512_ctx *ctx) { crypto_hash_sha512_init(&ctx->state); }
void sha512_update(sha512_ctx *ctx, const void *data, size_t len) {
  crypto_hash_sha512_update(&ctx->state, static_cast<const uint8_t *>(data), len);
}
void sha512_final(sha512_ctx *ctx, uint8_t out[64]) {
  crypto_hash_sha512_final(&ctx->state, out);
  // Like blake2b_final, the context is zeroed here, so callers need not wipe their own sha512_ctx
  // and must re-init before reuse.
  sodium_memzero(ctx, sizeof *ctx);
}

void hmac_sha512(uint8_t out[64], const uint8_t *key, size_t key_len, const void *data, size_t len) {
  crypto_auth_hmacsha512_state st;
  crypto_auth_hmacsha512_init(&st, key, key_len);
  crypto_auth_hmacsha512_update(&st, static_cast<const uint8_t *>(data), len);
  crypto_auth_hmacsha512_final(&st, out);
  sodium_memzero(&st, sizeof st);
}

int hkdf_sha512(uint8_t *okm, size_t okm_len, const uint8_t *ikm, size_t ikm_len, const uint8_t *salt,
                size_t salt_len, const uint8_t *info, size_t info_len) {
  // The block counter is one byte, so at most 255 blocks of 64 bytes: 16320 bytes.
  if (okm_len > 255 * 64) return -1;
  static const uint8_t kZeroSalt[64] = {};
  uint8_t prk[64];
  // An empty salt becomes 64 zero bytes, the SHA-512 output length.
  if (salt_len == 0) {
    salt = kZeroSalt;
    salt_len = sizeof kZeroSalt;
  }
  hmac_sha512(prk, salt, salt_len, ikm, ikm_len);

  uint8_t block[64];
  size_t done = 0;
  // T(1) = HMAC(prk, info || 1) and each later block chains the previous one: T(i) = HMAC(prk,
  // T(i-1) || info || i). With okm_len 100 the loop runs twice, copying 64 then 36 bytes; with
  // okm_len 0 it does not run and only prk is made and wiped. The counter can wrap to 0 only after
  // the last block, when the loop exits.
  for (uint8_t counter = 1; done < okm_len; ++counter) {
    crypto_auth_hmacsha512_state st;
    crypto_auth_hmacsha512_init(&st, prk, sizeof prk);
    if (counter > 1) crypto_auth_hmacsha512_update(&st, block, sizeof block);
    if (info_len) crypto_auth_hmacsha512_update(&st, info, info_len);
    crypto_auth_hmacsha512_update(&st, &counter, 1);
    crypto_auth_hmacsha512_final(&st, block);
    sodium_memzero(&st, sizeof st);
    size_t n = okm_len - done < 64 ? okm_len - done : 64;
    memcpy(okm + done, block, n);
    done += n;
  }
  sodium_memzero(block, sizeof block);
  sodium_memzero(prk, sizeof prk);
  return 0;
}

void x25519_public_key(uint8_t pub[32], const uint8_t secret[32]) { crypto_scalarmult_base(pub, secret); }

int x25519(uint8_t shared[32], const uint8_t secret[32], const uint8_t their_public[32]) {
  // libsodium refuses an all-zero result; the protocol reports it as its own code.
  if (crypto_scalarmult(shared, secret, their_public) != 0) {
    // The output is zeroed whatever libsodium left in it, so a caller never holds a partial shared
    // value.
    sodium_memzero(shared, 32);
    return -8;
  }
  return 0;
}

void aead_seal(uint8_t *out, uint8_t tag[16], const uint8_t key[32], const uint8_t nonce[12], const uint8_t *ad,
               size_t ad_len, const uint8_t *in, size_t len) {
  // No secret nonce and no combined length out: the tag is written separately and the ciphertext
  // has the same length as the input.
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, tag, nullptr, in, len, ad, ad_len, nullptr, nonce, key);
}

int aead_open(uint8_t *out, const uint8_t tag[16], const uint8_t key[32], const uint8_t nonce[12],
              const uint8_t *ad, size_t ad_len, const uint8_t *in, size_t len) {
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, in, len, tag, ad, ad_len, nonce, key) != 0) {
    // On a tag mismatch no decrypted bytes are kept; for len 0 there is nothing to clear.
    if (len) sodium_memzero(out, len);
    return -1;
  }
  return 0;
}

void ed25519_key_pair(uint8_t secret_key[64], uint8_t public_key[32], const uint8_t seed[32]) {
  crypto_sign_seed_keypair(public_key, secret_key, seed);
}

void ed25519_sign(uint8_t sig[64], const uint8_t secret_key[64], const void *msg, size_t len) {
  crypto_sign_detached(sig, nullptr, static_cast<const uint8_t *>(msg), len, secret_key);
}

int ed25519_check(const uint8_t sig[64], const uint8_t public_key[32], const void *msg, size_t len) {
  return crypto_sign_verify_detached(sig, static_cast<const uint8_t *>(msg), len, public_key) == 0 ? 0 : -1;
}

int argon2id(uint8_t *out, size_t out_len, const void *password, size_t password_len, const uint8_t salt[16],
             uint32_t memory_kib, uint32_t passes) {
  // Zero passes and less than 8 KiB are rejected before libsodium sees them.
  if (passes < 1 || memory_kib < 8) return -1;
  // memory_kib is widened to size_t before the multiply, so large values do not wrap in 32 bits;
  // e.g. 65536 KiB becomes 67108864 bytes.
  return crypto_pwhash(out, out_len, static_cast<const char *>(password), password_len, salt, passes,
                       size_t(memory_kib) * 1024u, crypto_pwhash_ALG_ARGON2ID13) == 0
             ? 0
             : -1;
}

int verify16(const uint8_t a[16], const uint8_t b[16]) { return crypto_verify_16(a, b); }
int verify32(const uint8_t a[32], const uint8_t b[32]) { return crypto_verify_32(a, b); }
int verify64(const uint8_t a[64], const uint8_t b[64]) { return crypto_verify_64(a, b); }
// sodium_memcmp's result is folded to 0 or -1 to match the fixed-size comparisons above.
int verify(const void *a, const void *b, size_t n) { return sodium_memcmp(a, b, n) == 0 ? 0 : -1; }

void wipe(void *p, size_t n) { sodium_memzero(p, n); }

}  // namespace tesk_crypto
