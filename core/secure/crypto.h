// The library's cryptographic primitives over libsodium. Internal to core/.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>

namespace tesk_crypto {

// BLAKE2b with a 1..64 byte digest and an optional 0..64 byte key.
struct blake2b_ctx {
  crypto_generichash_blake2b_state state;
  size_t out_len;
};
void blake2b_init(blake2b_ctx *ctx, size_t out_len, const uint8_t *key = nullptr, size_t key_len = 0);
void blake2b_update(blake2b_ctx *ctx, const void *data, size_t len);
void blake2b_final(blake2b_ctx *ctx, uint8_t *out);  // writes out_len bytes, wipes ctx
void blake2b(uint8_t *out, size_t out_len, const void *data, size_t len, const uint8_t *key = nullptr,
             size_t key_len = 0);

void sha512(uint8_t out[64], const void *data, size_t len);
struct sha512_ctx {
  crypto_hash_sha512_state state;
};
void sha512_init(sha512_ctx *ctx);
void sha512_update(sha512_ctx *ctx, const void *data, size_t len);
void sha512_final(sha512_ctx *ctx, uint8_t out[64]);

void hmac_sha512(uint8_t out[64], const uint8_t *key, size_t key_len, const void *data, size_t len);

// RFC 5869 with SHA-512; okm_len at most 255 * 64. Returns 0, or -1 when too long.
int hkdf_sha512(uint8_t *okm, size_t okm_len, const uint8_t *ikm, size_t ikm_len, const uint8_t *salt,
                size_t salt_len, const uint8_t *info, size_t info_len);

void x25519_public_key(uint8_t pub[32], const uint8_t secret[32]);
// 0, or -8 when the result is all zero (low-order point); out is then zero-filled.
int x25519(uint8_t shared[32], const uint8_t secret[32], const uint8_t their_public[32]);

// ChaCha20-Poly1305 with a 12-byte nonce, detached 16-byte tag. in and out may alias.
void aead_seal(uint8_t *out, uint8_t tag[16], const uint8_t key[32], const uint8_t nonce[12], const uint8_t *ad,
               size_t ad_len, const uint8_t *in, size_t len);
// 0, or -1 when the tag does not match (out is then zeroed).
int aead_open(uint8_t *out, const uint8_t tag[16], const uint8_t key[32], const uint8_t nonce[12],
              const uint8_t *ad, size_t ad_len, const uint8_t *in, size_t len);

// Ed25519: a 64-byte secret key (seed then public key) from a 32-byte seed.
void ed25519_key_pair(uint8_t secret_key[64], uint8_t public_key[32], const uint8_t seed[32]);
void ed25519_sign(uint8_t sig[64], const uint8_t secret_key[64], const void *msg, size_t len);
// 0, or -1 when the signature does not verify.
int ed25519_check(const uint8_t sig[64], const uint8_t public_key[32], const void *msg, size_t len);

// Argon2id, one lane. memory in KiB, passes >= 1, salt of 16 bytes.
// 0, or -1 when the parameters are out of range or memory is short.
int argon2id(uint8_t *out, size_t out_len, const void *password, size_t password_len, const uint8_t salt[16],
             uint32_t memory_kib, uint32_t passes);

// Constant-time comparisons: 0 when equal, -1 otherwise.
int verify16(const uint8_t a[16], const uint8_t b[16]);
int verify32(const uint8_t a[32], const uint8_t b[32]);
int verify64(const uint8_t a[64], const uint8_t b[64]);
// Constant-time comparison of n bytes: 0 when equal.
int verify(const void *a, const void *b, size_t n);

void wipe(void *p, size_t n);

}  // namespace tesk_crypto
