// CPace on X25519 with SHA-512: the generator from the password and the
// intermediate session key (ISK).
#include <cstring>

#include "core/secure/crypto.h"
#include "core/secure/elligator.h"
#include "tesk/base.h"
#include "tesk/secure.h"

namespace {

// The transcript fields below are each wrapped by put_lv with a length prefix, so the lengths of
// this DSI and the password shape the padding.
constexpr char kDsi[] = "CPace255";
constexpr char kDsiIsk[] = "CPace255_ISK";

// Appends lv(data): its length as unsigned LEB128, then the bytes.
void put_lv(tesk_crypto::sha512_ctx *ctx, const void *data, size_t len) {
  // LEB128 of a 64-bit size_t takes at most 10 bytes at seven bits each; e.g. len 300 gives 0xac
  // 0x02, low group first with the continuation bit set.
  uint8_t prefix[10];
  size_t n = 0;
  size_t v = len;
  do {
    prefix[n] = uint8_t(v & 0x7f);
    v >>= 7;
    if (v) prefix[n] |= 0x80;
    ++n;
  } while (v);
  tesk_crypto::sha512_update(ctx, prefix, n);
  // An empty field writes only the 0x00 prefix and skips the update, so data may be null when len
  // is 0.
  if (len) tesk_crypto::sha512_update(ctx, data, len);
}

// Counts the bytes put_lv's prefix takes: 127 gives 1, 128 gives 2.
size_t leb128_size(size_t v) {
  size_t n = 1;
  while (v >>= 7) ++n;
  return n;
}

}  // namespace

void tesk_cpace_generator(uint8_t out[32], const uint8_t *password, size_t password_len, const uint8_t *ci,
                          size_t ci_len, const uint8_t *sid, size_t sid_len) {
  // The zero padding fills the first SHA-512 block after the DSI and the password.
  static const uint8_t kZeros[128] = {};
  size_t a = leb128_size(password_len);
  // lv(DSI) takes 9 bytes and the zero field's own prefix 1, so 9 + (a + password_len) + 1 + zpad
  // = 128; e.g. a 5-byte password gives a = 1 and zpad = 112. Once that sum passes one block, zpad
  // is 0, though the empty field still writes its prefix.
  size_t zpad = a + password_len + 10 >= 128 ? 0 : 118 - a - password_len;

  tesk_crypto::sha512_ctx ctx;
  tesk_crypto::sha512_init(&ctx);
  put_lv(&ctx, kDsi, sizeof kDsi - 1);
  put_lv(&ctx, password, password_len);
  put_lv(&ctx, kZeros, zpad);
  put_lv(&ctx, ci, ci_len);
  put_lv(&ctx, sid, sid_len);
  uint8_t hash[64];
  tesk_crypto::sha512_final(&ctx, hash);  // wipes ctx
  tesk_elligator::map_field_element(out, hash);
  tesk_crypto::wipe(hash, sizeof hash);
}

int tesk_cpace_isk(uint8_t out[64], const uint8_t *sid, size_t sid_len, const uint8_t own_secret[32],
                   const uint8_t peer_share[32], const uint8_t ya[32], const uint8_t *ada, size_t ada_len,
                   const uint8_t yb[32], const uint8_t *adb, size_t adb_len) {
  uint8_t k[32];
  // x25519 has already zero-filled k on failure; out is cleared so no partial ISK is left.
  if (tesk_crypto::x25519(k, own_secret, peer_share) != 0) {
    tesk_crypto::wipe(out, 64);
    return TESK_ERR_ZERO_KEY;
  }
  tesk_crypto::sha512_ctx ctx;
  tesk_crypto::sha512_init(&ctx);
  put_lv(&ctx, kDsiIsk, sizeof kDsiIsk - 1);
  put_lv(&ctx, sid, sid_len);
  put_lv(&ctx, k, sizeof k);
  // Both sides must pass ya/ada then yb/adb in the same order, or their ISKs differ.
  put_lv(&ctx, ya, 32);
  put_lv(&ctx, ada, ada_len);
  put_lv(&ctx, yb, 32);
  put_lv(&ctx, adb, adb_len);
  tesk_crypto::sha512_final(&ctx, out);
  tesk_crypto::wipe(k, sizeof k);
  return TESK_OK;
}
