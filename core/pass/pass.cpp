// Access passes: encoding, the text rules, signing, decoding and verification.
#include <cstring>

#include "core/secure/crypto.h"
#include "tesk/pass.h"
#include "core/protocol/wire.h"

namespace {

// Bytes 0 to 5 of every pass. framing() also requires byte 6 to be 1 and bytes 7 and 91 to be 0,
// and refuses any pass that differs.
constexpr char kMagic[] = "TZPASS";
// This label is hashed without its terminating NUL, ahead of the public key, to form the 16-byte
// key id. tesk_pass_match_code puts kMatchLabel in front of its own inputs in the same way.
constexpr char kCompanyLabel[] = "zavizuviru-company-key-v1";
constexpr char kMatchLabel[] = "zavizuviru-match-code-v1";
// These are the bytes before the three texts: magic, format and zero byte (8), key id (16),
// reserved (16), device key (32), not_before and not_after (8 each), then three lengths and a zero
// byte (4). That sums to 92.
constexpr size_t kFixed = 92;
constexpr size_t kSignature = 64;
constexpr size_t kNameMax = 64, kContactMax = 64, kNoteMax = 96;
// not_after - not_before may be at most this. kSkew is the slack allowed on each side of now. Both
// are in the units of now and the window, which verify treats as seconds.
constexpr uint64_t kMaxSpan = 86400;
constexpr uint64_t kSkew = 120;

bool forbidden(uint32_t c) {
  return c <= 0x1f || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
         (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// Well-formed UTF-8 without controls, separators or bidirectional marks.
bool text_ok(const uint8_t *s, size_t len) {
  // This is the least code point each sequence length may carry. For example, C0 80 decodes to 0,
  // which is below 0x80, so it is refused as an overlong form.
  static const uint32_t smallest[4] = {0, 0x80, 0x800, 0x10000};
  size_t i = 0;
  while (i < len) {
    uint8_t b = s[i];
    size_t extra;
    uint32_t c;
    if (b < 0x80) {
      extra = 0;
      c = b;
    } else if ((b & 0xe0) == 0xc0) {
      extra = 1;
      c = b & 0x1f;
    } else if ((b & 0xf0) == 0xe0) {
      extra = 2;
      c = b & 0x0f;
    } else if ((b & 0xf8) == 0xf0) {
      extra = 3;
      c = b & 0x07;
    } else {
      return false;
    }
    // i < len here, so len - i - 1 cannot wrap. A lead byte whose continuation bytes would run
    // past len is refused.
    if (extra > len - i - 1) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      c = (c << 6) | (s[i + k] & 0x3f);
    }
    // Surrogates and values above U+10FFFF are refused even when their bit pattern decodes.
    if (c < smallest[extra] || (c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff || forbidden(c)) return false;
    i += extra + 1;
  }
  return true;
}

// Length of a text with a NUL within its first max + 1 bytes, or -1.
long bounded_length(const char *s, size_t max) {
  // Reads at most max + 1 bytes, so the caller's buffer must hold that many bytes or end earlier
  // with a NUL. A 64-byte name needs its NUL at index 64.
  if (!s) return -1;
  for (size_t i = 0; i <= max; ++i)
    if (s[i] == 0) return long(i);
  return -1;
}

// The framing check: the signed length, or 0.
size_t framing(const uint8_t *d, size_t len) {
  // Returns where the 64-byte signature starts. A valid pass never yields 0, because it is at
  // least kFixed long, so 0 can mean malformed.
  if (!d || len < TESK_PASS_MIN || len > TESK_PASS_MAX) return 0;
  if (memcmp(d, kMagic, 6) != 0 || d[6] != 1 || d[7] != 0 || d[91] != 0) return 0;
  size_t n = d[88], c = d[89], t = d[90];
  if (n < 1 || n > kNameMax || c < 1 || c > kContactMax || t > kNoteMax) return 0;
  // The length must match exactly, so trailing bytes are refused. For example, name 5, contact 10
  // and note 0 give 92 + 15 = 107 signed bytes and a 171-byte pass.
  if (len != kFixed + n + c + t + kSignature) return 0;
  return kFixed + n + c + t;
}

}  // namespace

void tesk_pass_keypair_from_seed(uint8_t secret_key[64], uint8_t public_key[32], const uint8_t seed[32]) {
  uint8_t copy[32];
  memcpy(copy, seed, 32);  // the caller's seed stays as it is, even when it aliases an output
  tesk_crypto::ed25519_key_pair(secret_key, public_key, copy);
  // The local copy of the seed is cleared once the key pair is made.
  tesk_crypto::wipe(copy, sizeof copy);
}

void tesk_pass_company_key_id(uint8_t out[16], const uint8_t public_key[32]) {
  tesk_crypto::blake2b_ctx ctx;
  tesk_crypto::blake2b_init(&ctx, 16);
  tesk_crypto::blake2b_update(&ctx, kCompanyLabel, sizeof kCompanyLabel - 1);
  tesk_crypto::blake2b_update(&ctx, public_key, 32);
  tesk_crypto::blake2b_final(&ctx, out);
}

// Returns the bytes written, or 0. It returns 0 when an argument is missing, a text is too long, a
// required text is empty, a text fails text_ok, the window is empty or capacity is short. Every
// check comes before the first write, so on 0 out is untouched.
size_t tesk_pass_sign(const tesk_pass *pass, const uint8_t company_secret_key[64], uint8_t *out, size_t capacity) {
  if (!pass || !company_secret_key || !out) return 0;
  long n = bounded_length(pass->name, kNameMax);
  long c = bounded_length(pass->contact, kContactMax);
  long t = bounded_length(pass->note, kNoteMax);
  // Name and contact need at least one byte; the note may be empty. A result of -1 means no NUL
  // was found within the limit.
  if (n < 1 || c < 1 || t < 0) return 0;
  auto text = [](const char *s, long len) { return text_ok(reinterpret_cast<const uint8_t *>(s), size_t(len)); };
  if (!text(pass->name, n) || !text(pass->contact, c) || !text(pass->note, t)) return 0;
  // Decode refuses not_before >= not_after, so such a window would only yield a pass no reader
  // accepts.
  if (pass->not_before >= pass->not_after) return 0;
  size_t signed_len = kFixed + size_t(n + c + t);
  if (capacity < signed_len + kSignature) return 0;

  // Zeroing first leaves bytes 7 and 91 at zero, which framing() requires.
  memset(out, 0, kFixed);
  memcpy(out, kMagic, 6);
  out[6] = 1;
  // The last 32 bytes of the company secret key are hashed here as its public key. Verify finds
  // the signer by comparing this id with the ids of the trusted keys.
  tesk_pass_company_key_id(out + 8, company_secret_key + 32);
  memcpy(out + 24, pass->reserved, 16);
  memcpy(out + 40, pass->device_key, 32);
  tesk_wire::put_u64(out + 72, pass->not_before);
  tesk_wire::put_u64(out + 80, pass->not_after);
  out[88] = uint8_t(n);
  out[89] = uint8_t(c);
  out[90] = uint8_t(t);
  memcpy(out + kFixed, pass->name, size_t(n));
  memcpy(out + kFixed + n, pass->contact, size_t(c));
  memcpy(out + kFixed + n + c, pass->note, size_t(t));
  // The signature covers every byte before it and is placed right after them.
  tesk_crypto::ed25519_sign(out + signed_len, company_secret_key, out, signed_len);
  return signed_len + kSignature;
}

// Parses a framed pass without checking its signature. On any failure, out is left all zero.
int tesk_pass_decode(const uint8_t *data, size_t len, tesk_pass *out) {
  if (!out) return -1;
  memset(out, 0, sizeof *out);
  if (framing(data, len) == 0) return -1;
  size_t n = data[88], c = data[89], t = data[90];
  const uint8_t *name = data + kFixed, *contact = name + n, *note = contact + c;
  uint64_t not_before = tesk_wire::get_u64(data + 72), not_after = tesk_wire::get_u64(data + 80);
  // Texts face the same rules as in signing, so a decoded pass holds only text that sign would
  // accept.
  if (!text_ok(name, n) || !text_ok(contact, c) || !text_ok(note, t)) return -1;
  if (not_before >= not_after) return -1;
  memcpy(out->company_key_id, data + 8, 16);
  memcpy(out->reserved, data + 24, 16);
  memcpy(out->device_key, data + 40, 32);
  out->not_before = not_before;
  out->not_after = not_after;
  // The texts are copied without a terminator. Because out was zeroed above, the bytes after each
  // text are zero.
  memcpy(out->name, name, n);
  memcpy(out->contact, contact, c);
  memcpy(out->note, note, t);
  return 0;
}

// Checks run in this order: framing, key lookup, signature, then the decoded contents. out is
// zeroed first and filled only on TESK_PASS_OK.
int tesk_pass_verify(const uint8_t *data, size_t len, const uint8_t *trusted_keys, size_t count,
                     const uint8_t device_key[32], uint64_t now, tesk_pass *out) {
  if (!out) return TESK_PASS_MALFORMED;
  memset(out, 0, sizeof *out);
  if (!device_key) return TESK_PASS_MALFORMED;
  size_t signed_len = framing(data, len);
  if (signed_len == 0) return TESK_PASS_MALFORMED;
  if (!trusted_keys || count == 0) return TESK_PASS_UNKNOWN_COMPANY;

  static const uint8_t unset[32] = {};
  const uint8_t *company = nullptr;
  // trusted_keys holds count 32-byte public keys. The first key whose id matches bytes 8 to 23 of
  // the pass is used, and slots of 32 zero bytes are skipped.
  for (size_t i = 0; i < count && !company; ++i) {
    const uint8_t *key = trusted_keys + 32 * i;
    if (memcmp(key, unset, 32) == 0) continue;
    uint8_t id[16];
    tesk_pass_company_key_id(id, key);
    if (memcmp(id, data + 8, 16) == 0) company = key;
  }
  if (!company) return TESK_PASS_UNKNOWN_COMPANY;
  // The signature is checked before decoding, so the text and window rules run only on signed
  // bytes.
  if (tesk_crypto::ed25519_check(data + signed_len, company, data, signed_len) != 0) return TESK_PASS_BAD_SIGNATURE;

  tesk_pass pass;
  if (tesk_pass_decode(data, len, &pass) != 0) return TESK_PASS_MALFORMED;
  // The pass is bound to one device key, so a pass presented with any other key is refused.
  if (tesk_crypto::verify32(pass.device_key, device_key) != 0) return TESK_PASS_OTHER_DEVICE;
  // Decode ensured not_after > not_before, so this difference cannot wrap.
  if (pass.not_after - pass.not_before > kMaxSpan) return TESK_PASS_TOO_LONG;
  // 120 s of clock skew are tolerated at both ends.
  if (now < pass.not_before && pass.not_before - now > kSkew) return TESK_PASS_NOT_YET_VALID;
  // Each subtraction runs only when its left operand is larger, so neither wraps. For example,
  // with not_after 1000, now 1100 passes (100 <= 120) and now 1121 is EXPIRED.
  if (now > pass.not_after && now - pass.not_after > kSkew) return TESK_PASS_EXPIRED;
  *out = pass;
  return TESK_PASS_OK;
}

// Derives six decimal digits from an 8-byte BLAKE2b digest of kMatchLabel and both inputs. Equal
// inputs always give the same code.
void tesk_pass_match_code(char out[7], const uint8_t value64[64], const uint8_t value16[16]) {
  uint8_t digest[8];
  tesk_crypto::blake2b_ctx ctx;
  tesk_crypto::blake2b_init(&ctx, 8);
  tesk_crypto::blake2b_update(&ctx, kMatchLabel, sizeof kMatchLabel - 1);
  tesk_crypto::blake2b_update(&ctx, value64, 64);
  tesk_crypto::blake2b_update(&ctx, value16, 16);
  tesk_crypto::blake2b_final(&ctx, digest);
  // Reducing modulo 1000000 keeps six digits. They are written from the right, so 42 comes out as
  // 000042.
  uint64_t v = tesk_wire::get_u64(digest) % 1000000;
  for (int i = 5; i >= 0; --i) {
    out[i] = char('0' + v % 10);
    v /= 10;
  }
  out[6] = 0;
}
