// Access passes "TZPASS": a company key's Ed25519 signature binding one
// device key to a holder and a validity window of at most 24 hours.
#pragma once

#include <cstddef>
#include <cstdint>

struct tesk_pass {
  uint8_t company_key_id[16];
  uint8_t reserved[16];  // signed and carried, not interpreted
  uint8_t device_key[32];
  uint64_t not_before;  // Unix seconds
  uint64_t not_after;
  char name[65];  // each text NUL-terminated
  char contact[65];
  char note[97];
};

constexpr size_t TESK_PASS_MIN = 156;
constexpr size_t TESK_PASS_MAX = 380;

// Results of tesk_pass_verify.
enum : int {
  TESK_PASS_OK = 0,
  TESK_PASS_MALFORMED = -1,
  TESK_PASS_UNKNOWN_COMPANY = -2,
  TESK_PASS_BAD_SIGNATURE = -3,
  TESK_PASS_OTHER_DEVICE = -4,
  TESK_PASS_NOT_YET_VALID = -5,
  TESK_PASS_EXPIRED = -6,
  TESK_PASS_TOO_LONG = -7,
};

// The company key pair from a 32-byte seed: secret key = seed then public key.
void tesk_pass_keypair_from_seed(uint8_t secret_key[64], uint8_t public_key[32], const uint8_t seed[32]);
// 16-byte BLAKE2b of "zavizuviru-company-key-v1" and the company public key.
void tesk_pass_company_key_id(uint8_t out[16], const uint8_t public_key[32]);
// The signed pass: its length, or 0 for texts or times that break the rules or a short capacity.
size_t tesk_pass_sign(const tesk_pass *pass, const uint8_t company_secret_key[64], uint8_t *out, size_t capacity);
// 0, or -1 (out then stays cleared). The signature is not checked here.
[[nodiscard]] int tesk_pass_decode(const uint8_t *data, size_t len, tesk_pass *out);
// 0 valid, or -1..-7 above. trusted_keys holds count keys of 32 bytes; all-zero ones are skipped.
[[nodiscard]] int tesk_pass_verify(const uint8_t *data, size_t len, const uint8_t *trusted_keys, size_t count,
                     const uint8_t device_key[32], uint64_t now, tesk_pass *out);
// Six decimal digits and a NUL, from a 64-byte and a 16-byte value.
void tesk_pass_match_code(char out[7], const uint8_t value64[64], const uint8_t value16[16]);
