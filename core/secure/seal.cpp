// Sealed packets: ChaCha20-Poly1305 under the session keys, a 64-bit counter
// per packet and a 2048-counter replay window on the receiving side.
#include <atomic>
#include <cstring>

#include "core/secure/crypto.h"
#include "core/protocol/packet_header.h"
#include "tesk/base.h"
#include "tesk/protocol.h"
#include "tesk/secure.h"
#include "core/protocol/wire.h"

namespace {

constexpr size_t kSealedMin = TESK_HEADER_SIZE + TESK_SEAL_OVERHEAD;  // 32
constexpr size_t kWindowWords = TESK_REPLAY_WINDOW / 64;

void make_nonce(uint8_t nonce[12], uint64_t counter) {
  memset(nonce, 0, 4);
  tesk_wire::put_u64(nonce + 4, counter);
}

bool window_has(const tesk_session *s, uint64_t c) {
  return (s->window[(c / 64) % kWindowWords] >> (c % 64)) & 1;
}

// Moves the window so that it ends at c: the counters next .. c take the bits
// that belonged to next - 2048 .. c - 2048, so those bits are cleared.
void window_advance(tesk_session *s, uint64_t c) {
  uint64_t next = s->receive_next;
  if (c - next >= TESK_REPLAY_WINDOW) {
    memset(s->window, 0, sizeof s->window);
    return;
  }
  uint64_t i = next;
  while (i <= c) {
    if (i % 64 == 0 && c - i >= 63) {  // a whole word
      s->window[(i / 64) % kWindowWords] = 0;
      i += 64;
    } else {
      s->window[(i / 64) % kWindowWords] &= ~(uint64_t(1) << (i % 64));
      ++i;
    }
  }
}

}  // namespace

void tesk_aead_encrypt(const uint8_t key[32], uint64_t counter, const uint8_t *ad, size_t ad_len,
                       const uint8_t *plain, size_t len, uint8_t *cipher, uint8_t tag[16]) {
  uint8_t nonce[12];
  make_nonce(nonce, counter);
  tesk_crypto::aead_seal(cipher, tag, key, nonce, ad, ad_len, plain, len);
}

int tesk_aead_decrypt(const uint8_t key[32], uint64_t counter, const uint8_t *ad, size_t ad_len,
                      const uint8_t *cipher, size_t len, const uint8_t tag[16], uint8_t *plain) {
  uint8_t nonce[12];
  make_nonce(nonce, counter);
  return tesk_crypto::aead_open(plain, tag, key, nonce, ad, ad_len, cipher, len) == 0 ? TESK_OK : TESK_ERR_AUTH;
}

size_t tesk_seal(tesk_session *s, const uint8_t *plain, size_t plain_len, uint8_t *out, size_t capacity) {
  if (!s || !plain || !out || plain_len < TESK_HEADER_SIZE) return 0;
  if (!tesk_wire::check_header(plain, plain_len, TESK_VERSION_PLAIN)) return 0;
  if (capacity < plain_len + TESK_SEAL_OVERHEAD) return 0;

  // The only field sealing changes; several threads may seal at once.
  uint64_t counter = std::atomic_ref<uint64_t>(s->send_counter).fetch_add(1, std::memory_order_relaxed);
  if (counter >= TESK_SEAL_COUNTER_LIMIT) return 0;

  uint8_t header[16];
  tesk_wire::put_header(header, TESK_VERSION_SEALED, plain[2], plain[3], s->id);
  tesk_wire::put_u64(header + 8, counter);

  // The payload moves 8 bytes up before it is encrypted, so out may equal plain.
  size_t body = plain_len - TESK_HEADER_SIZE;
  memmove(out + 16, plain + TESK_HEADER_SIZE, body);
  memcpy(out, header, sizeof header);
  uint8_t nonce[12];
  make_nonce(nonce, counter);
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out + 16, out + 16 + body, nullptr, out + 16, body, out,
                                                     TESK_HEADER_SIZE, nullptr, nonce, s->send_key);
  return plain_len + TESK_SEAL_OVERHEAD;
}

int tesk_open(tesk_session *s, const uint8_t *sealed, size_t len, uint8_t *out, size_t capacity,
              size_t *out_len) {
  if (out_len) *out_len = 0;
  if (!s || !sealed || !out || len < kSealedMin) return TESK_ERR_MALFORMED;
  if (!tesk_wire::check_header(sealed, len, TESK_VERSION_SEALED)) return TESK_ERR_MALFORMED;
  size_t plain_len = len - TESK_SEAL_OVERHEAD;
  if (capacity < plain_len) return TESK_ERR_BUFFER;
  uint32_t id = tesk_wire::get_u32(sealed + 4);
  if (id != s->id) return TESK_ERR_OTHER_SESSION;

  uint64_t c = tesk_wire::get_u64(sealed + 8);
  // No sender seals at or beyond the limit; refusing such counters keeps
  // receive_next from wrapping around to 0.
  if (c >= TESK_SEAL_COUNTER_LIMIT) return TESK_ERR_MALFORMED;
  if (c < s->receive_next && (s->receive_next - c > TESK_REPLAY_WINDOW || window_has(s, c))) {
    return TESK_ERR_REPLAY;
  }

  uint8_t header[8];
  uint8_t tag[16];
  memcpy(header, sealed, sizeof header);
  size_t body = plain_len - TESK_HEADER_SIZE;
  memcpy(tag, sealed + 16 + body, sizeof tag);
  // The ciphertext moves 8 bytes down before it is decrypted, so out may equal sealed.
  memmove(out + TESK_HEADER_SIZE, sealed + 16, body);
  uint8_t nonce[12];
  make_nonce(nonce, c);
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(out + TESK_HEADER_SIZE, nullptr, out + TESK_HEADER_SIZE,
                                                         body, tag, header, sizeof header, nonce,
                                                         s->receive_key) != 0) {
    tesk_crypto::wipe(out + TESK_HEADER_SIZE, body);
    return TESK_ERR_AUTH;
  }

  if (c >= s->receive_next) {
    window_advance(s, c);
    s->receive_next = c + 1;
  }
  s->window[(c / 64) % kWindowWords] |= uint64_t(1) << (c % 64);

  tesk_wire::put_header(out, TESK_VERSION_PLAIN, header[2], header[3], id);
  if (out_len) *out_len = plain_len;
  return TESK_OK;
}

void tesk_session_wipe(tesk_session *s) {
  if (s) tesk_crypto::wipe(s, sizeof *s);
}
