// The identity text: a new key pair, or one read back from its hex secret.
#include "core/secure/crypto.h"
#include "tesk/lists.h"
#include "core/base/text_util.h"

int tesk_identity_generate(tesk_keypair *out, char hex[65]) {
  if (!out || !hex || tesk_keypair_generate(out) != 0) return -1;
  tesk_hex_encode(hex, out->secret, 32);
  return 0;
}

int tesk_identity_load(tesk_keypair *out, const char *hex) {
  if (!out || !hex) return -1;
  uint8_t secret[32];
  for (int i = 0; i < 32; ++i) {
    // A NUL is no hex digit, so a short text stops here before reading past it.
    int hi = tesk_text::hex_value(hex[2 * i]);
    int lo = hi < 0 ? -1 : tesk_text::hex_value(hex[2 * i + 1]);
    if (lo < 0) {
      tesk_crypto::wipe(secret, sizeof secret);
      return -1;
    }
    secret[i] = uint8_t(hi << 4 | lo);
  }
  tesk_keypair_from_secret(out, secret);
  tesk_crypto::wipe(secret, sizeof secret);
  return 0;
}
