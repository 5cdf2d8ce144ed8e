// Key identity: key pairs, key ids, key codes, verification codes, hex, wipe.
#pragma once

#include <cstddef>
#include <cstdint>

// An X25519 key pair: the identity of a viewer or a host.
struct tesk_keypair {
  uint8_t secret[32];
  uint8_t public_key[32];
};

// 0, or -7 when the random source fails (the pair is then unchanged).
int tesk_keypair_generate(tesk_keypair *out);
void tesk_keypair_from_secret(tesk_keypair *out, const uint8_t secret[32]);

// 16-byte BLAKE2b of "zavizuviru-key-id-v1" and the public key.
void tesk_key_id(uint8_t out[16], const uint8_t public_key[32]);
// Nine characters such as ABCD-EFGH and a NUL.
void tesk_key_code(char out[10], const uint8_t public_key[32]);
// The five key-id bytes a typed key code stands for: 0, or -1.
[[nodiscard]] int tesk_key_code_parse(uint8_t out[5], const char *text);
// "123 456" and a NUL; the order of the keys matters.
void tesk_verify_code(char out[8], const uint8_t key_a[32], const uint8_t key_b[32]);

void tesk_hex_encode(char *out, const uint8_t *data, size_t n);  // out holds 2n + 1
[[nodiscard]] int tesk_hex_decode(uint8_t *out, size_t n, const char *text);   // 0, or -1

// Overwrites with zeros in a way the compiler cannot drop.
void tesk_secure_wipe(void *buf, size_t len);
