// Key pairs, key ids, key codes, verification codes and hex texts.
#include "tesk/keys.h"

#include <cstring>

#include "core/secure/crypto.h"
#include "tesk/base.h"

namespace {
constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// The label is hashed ahead of the public key. It is passed without its NUL (sizeof minus 1), so
// the key id differs from other digests of the same key.
constexpr char kKeyIdLabel[] = "zavizuviru-key-id-v1";
constexpr char kVerifyLabel[] = "zavizuviru verify v1";

// Index of a typed key-code symbol, -2 for a separator, -1 for anything else.
int symbol_value(unsigned char c) {
  // Separators are skipped by the parser, so "ABCD-EFGH", "abcd efgh" and "ABCDEFGH" all read the
  // same.
  if (c == ' ' || c == '\t' || c == '-' || c == '.' || c == '_') return -2;
  if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
  // Look-alike letters are folded after upper-casing. U is not folded and falls through to -1.
  if (c == 'O') c = '0';
  if (c == 'I' || c == 'L') c = '1';
  for (int i = 0; i < 32; ++i)
    if (kCrockford[i] == c) return i;
  return -1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// The secret is wiped on both paths, so no copy stays on the stack.
int tesk_keypair_generate(tesk_keypair *out) {
  uint8_t secret[32];
  if (tesk_random_bytes(secret, sizeof secret) != 0) {
    tesk_crypto::wipe(secret, sizeof secret);
    return TESK_ERR_RANDOM;
  }
  tesk_keypair_from_secret(out, secret);
  tesk_crypto::wipe(secret, sizeof secret);
  return 0;
}

// memmove keeps the copy correct even if secret overlaps out->secret. The public key is then
// derived from the copied secret.
void tesk_keypair_from_secret(tesk_keypair *out, const uint8_t secret[32]) {
  memmove(out->secret, secret, 32);
  tesk_crypto::x25519_public_key(out->public_key, out->secret);
}

void tesk_key_id(uint8_t out[16], const uint8_t public_key[32]) {
  tesk_crypto::blake2b_ctx ctx;
  tesk_crypto::blake2b_init(&ctx, 16);
  tesk_crypto::blake2b_update(&ctx, kKeyIdLabel, sizeof kKeyIdLabel - 1);
  tesk_crypto::blake2b_update(&ctx, public_key, 32);
  tesk_crypto::blake2b_final(&ctx, out);
}

// out takes 8 symbols, a dash after the fourth and a NUL. The first 5 key-id bytes give 40 bits.
// Symbol i is bits 39-5i down to 35-5i: i = 0 shifts by 35 (the top 5 bits) and i = 7 shifts by 0.
void tesk_key_code(char out[10], const uint8_t public_key[32]) {
  uint8_t id[16];
  tesk_key_id(id, public_key);
  uint64_t v = 0;
  for (int i = 0; i < 5; ++i) v = (v << 8) | id[i];
  char *p = out;
  for (int i = 0; i < 8; ++i) {
    *p++ = kCrockford[(v >> (35 - 5 * i)) & 31];
    if (i == 3) *p++ = '-';
  }
  *p = '\0';
}

// Returns -1 for null or empty text, a bad symbol, or anything other than exactly 8 symbols.
// Separators may appear anywhere.
int tesk_key_code_parse(uint8_t out[5], const char *text) {
  if (!text || !*text) return -1;
  uint64_t v = 0;
  int symbols = 0;
  for (const char *p = text; *p; ++p) {
    int s = symbol_value(static_cast<unsigned char>(*p));
    if (s == -2) continue;
    // The symbols == 8 test fires before the shift, so a ninth symbol is rejected rather than
    // pushing bits out of v.
    if (s < 0 || symbols == 8) return -1;
    v = (v << 5) | unsigned(s);
    ++symbols;
  }
  if (symbols != 8) return -1;
  // This undoes the key-code packing. Byte i is bits 39-8i down to 32-8i: i = 0 shifts by 32 and i
  // = 4 by 0.
  for (int i = 0; i < 5; ++i) out[i] = uint8_t(v >> (32 - 8 * i));
  return 0;
}

// The keys are hashed in the order given, so both sides must pass them in the same order to show
// the same code.
void tesk_verify_code(char out[8], const uint8_t key_a[32], const uint8_t key_b[32]) {
  uint8_t digest[64];
  tesk_crypto::blake2b_ctx ctx;
  tesk_crypto::blake2b_init(&ctx, 64);
  tesk_crypto::blake2b_update(&ctx, kVerifyLabel, sizeof kVerifyLabel - 1);
  tesk_crypto::blake2b_update(&ctx, key_a, 32);
  tesk_crypto::blake2b_update(&ctx, key_b, 32);
  tesk_crypto::blake2b_final(&ctx, digest);
  // Takes 20 bits (8 + 8 + the top 4 of digest[2]), at most 1048575, reduced to six digits. For
  // example, 1048575 becomes 48575.
  uint32_t v = ((uint32_t(digest[0]) << 12) | (uint32_t(digest[1]) << 4) | (digest[2] >> 4)) % 1000000u;
  char digits[6];
  // Digits are filled from the right, so short values get leading zeros: 48575 gives "048575",
  // then out becomes "048 575".
  for (int i = 5; i >= 0; --i) {
    digits[i] = char('0' + v % 10);
    v /= 10;
  }
  memcpy(out, digits, 3);
  out[3] = ' ';
  memcpy(out + 4, digits + 3, 3);
  out[7] = '\0';
}

// out needs 2n + 1 bytes. Output is lower-case.
void tesk_hex_encode(char *out, const uint8_t *data, size_t n) {
  static const char hx[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = hx[data[i] >> 4];
    out[2 * i + 1] = hx[data[i] & 15];
  }
  out[2 * n] = '\0';
}

// Accepts exactly 2n hex digits of either case, then a NUL. A NUL earlier stops the loop at
// hex_value. On failure, out may already hold some bytes.
int tesk_hex_decode(uint8_t *out, size_t n, const char *text) {
  if (!text) return -1;
  for (size_t i = 0; i < n; ++i) {
    int hi = hex_value(text[2 * i]);
    if (hi < 0) return -1;
    int lo = hex_value(text[2 * i + 1]);
    if (lo < 0) return -1;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return text[2 * n] == '\0' ? 0 : -1;
}

// Null or zero length does nothing.
void tesk_secure_wipe(void *buf, size_t len) {
  if (buf && len) tesk_crypto::wipe(buf, len);
}
