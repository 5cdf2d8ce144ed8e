// Secret-kind guess and the password derivation shared by pairing on both sides.
#include <cstring>

#include "core/conn/base.h"
#include "core/secure/crypto.h"

// Exactly six ASCII digits counts as a PIN; null, shorter, longer or non-digit text is a password.
// A shorter string stops at its NUL, which fails the digit test.
int tesk_secret_guess_kind(const char *secret) {
  if (!secret) return TESK_PAIR_PASSWORD;
  for (int i = 0; i < 6; ++i)
    if (secret[i] < '0' || secret[i] > '9') return TESK_PAIR_PASSWORD;
  return secret[6] == '\0' ? TESK_PAIR_PIN : TESK_PAIR_PASSWORD;
}

int tesk_password_derive(uint8_t out[32], const char *password, const uint8_t salt[16], uint32_t memory_kib,
                         uint32_t passes) {
  if (!out || !password || !salt) return -1;
  // memory_kib must be 8 to 1048576 KiB and passes 1 to 16 before 32 bytes are derived; any
  // failure returns -1.
  if (memory_kib < 8 || memory_kib > 1048576 || passes < 1 || passes > 16) return -1;
  return tesk_crypto::argon2id(out, 32, password, strlen(password), salt, memory_kib, passes) == 0 ? 0 : -1;
}
