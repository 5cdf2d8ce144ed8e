// The four pairing messages around CPace: INIT, RESP, CONFIRM, DONE, and FAIL.
// Each side stores the last message it produced, so repeats get the same answer.
#include <cstring>

#include "core/secure/crypto.h"
#include "core/protocol/packet_header.h"
#include "tesk/base.h"
#include "tesk/protocol.h"
#include "tesk/secure.h"
#include "core/protocol/wire.h"

namespace {

using tesk_crypto::wipe;

// Channel identifier fed into the CPace generator; both sides must use the same bytes.
constexpr char kPairCi[] = "zavizuviru-pair-v1";
// One HKDF label per direction, so the viewer's send key equals the host's receive key and vice
// versa.
constexpr char kC2h[] = "zavizuviru-pair-v1 client->host";
constexpr char kH2c[] = "zavizuviru-pair-v1 host->client";
constexpr size_t kSidAt = TESK_HEADER_SIZE;  // 8
constexpr size_t kBodyAt = kSidAt + 16;      // 24
// At most 63 name bytes, so open_identity's terminating NUL still fits in peer_name.
constexpr size_t kNameMax = 63;
constexpr size_t kPasswordMax = 64;
// Used when the host's attempt limit is outside 1 to 254.
constexpr int kDefaultLimit = 10;

void put_header(uint8_t *out, uint8_t type, const uint8_t sid[16]) {
  tesk_wire::put_header(out, TESK_VERSION_PLAIN, type, 0, 0);
  memcpy(out + kSidAt, sid, 16);
}

// Bounded length like strnlen; a null text gives 0 and a 70-byte name is cut to 63.
size_t cut(const char *text, size_t max) {
  size_t n = 0;
  while (text && n < max && text[n]) ++n;
  return n;
}

void set_own(tesk_pair_ctx *ctx, uint8_t role, const tesk_keypair *own, const char *name, const char *password) {
  // Earlier keys, stored messages and counters are all cleared before the new identity is set.
  wipe(ctx, sizeof *ctx);
  ctx->role = role;
  ctx->own = *own;
  ctx->own_name_len = uint8_t(cut(name, kNameMax));
  memcpy(ctx->own_name, name ? name : "", ctx->own_name_len);
  ctx->password_len = uint8_t(cut(password, kPasswordMax));
  memcpy(ctx->password, password ? password : "", ctx->password_len);
}

// The generator depends on password and sid, so different passwords on the two sides lead to
// different ISKs.
void generator(const tesk_pair_ctx *ctx, uint8_t g[32]) {
  tesk_cpace_generator(g, reinterpret_cast<const uint8_t *>(ctx->password), ctx->password_len,
                       reinterpret_cast<const uint8_t *>(kPairCi), sizeof kPairCi - 1, ctx->sid, 16);
}

// The two keys from ISK; ya is the viewer's share, yb the host's.
int derive_keys(tesk_pair_ctx *ctx, const uint8_t peer_share[32], const uint8_t ya[32], const uint8_t yb[32]) {
  uint8_t isk[64], c2h[32], h2c[32];
  // Both roles pass the viewer's share as ya and the host's as yb, so the ISK inputs match; a
  // nonzero rc leaves both keys untouched.
  int rc = tesk_cpace_isk(isk, ctx->sid, 16, ctx->ephemeral_secret, peer_share, ya, nullptr, 0, yb, nullptr, 0);
  if (rc == TESK_OK) {
    tesk_crypto::hkdf_sha512(c2h, 32, isk, 64, ctx->sid, 16, reinterpret_cast<const uint8_t *>(kC2h),
                             sizeof kC2h - 1);
    tesk_crypto::hkdf_sha512(h2c, 32, isk, 64, ctx->sid, 16, reinterpret_cast<const uint8_t *>(kH2c),
                             sizeof kH2c - 1);
    // The viewer sends on the client-to-host key and the host on the other, so each send key is
    // the peer's receive key.
    bool viewer = ctx->role == TESK_PAIR_VIEWER;
    memcpy(ctx->send_key, viewer ? c2h : h2c, 32);
    memcpy(ctx->receive_key, viewer ? h2c : c2h, 32);
  }
  wipe(isk, sizeof isk);
  wipe(c2h, sizeof c2h);
  wipe(h2c, sizeof h2c);
  return rc;
}

void wipe_keys(tesk_pair_ctx *ctx) {
  wipe(ctx->send_key, 32);
  wipe(ctx->receive_key, 32);
}

// Seals {own public key, n, own name} at out + at, with the bytes before it as associated data.
size_t seal_identity(tesk_pair_ctx *ctx, uint8_t *msg, size_t at) {
  uint8_t *body = msg + at;
  memcpy(body, ctx->own.public_key, 32);
  body[32] = ctx->own_name_len;
  memcpy(body + 33, ctx->own_name, ctx->own_name_len);
  size_t len = 33 + ctx->own_name_len;
  // Nonce counter 0: each send key seals one identity per run, and the host's DONE then takes
  // counter 1.
  tesk_aead_encrypt(ctx->send_key, 0, msg, at, body, len, body, body + len);
  // Example: at 56 with a 5-byte name gives 56 + 38 + 16 = 110 bytes.
  return at + len + 16;
}

// Opens {peer public key, n, peer name}: 0, -2 when it does not authenticate, -1 when its shape is wrong.
int open_identity(tesk_pair_ctx *ctx, const uint8_t *msg, size_t len, size_t at) {
  uint8_t plain[33 + kNameMax];
  size_t plain_len = len - at - 16;
  if (tesk_aead_decrypt(ctx->receive_key, 0, msg, at, msg + at, plain_len, msg + len - 16, plain) != 0) {
    return TESK_ERR_AUTH;
  }
  int rc = TESK_ERR_MALFORMED;
  // The name length byte must be at most 63 and account for every remaining byte: a 5-byte name
  // needs plain_len 38.
  if (plain[32] <= kNameMax && plain_len == 33 + size_t(plain[32])) {
    memcpy(ctx->peer_key, plain, 32);
    memcpy(ctx->peer_name, plain + 33, plain[32]);
    ctx->peer_name[plain[32]] = 0;
    rc = TESK_OK;
  }
  wipe(plain, sizeof plain);
  return rc;
}

void store_last(tesk_pair_ctx *ctx, const uint8_t *msg, size_t len) {
  memcpy(ctx->last_message, msg, len);
  ctx->last_message_len = uint16_t(len);
}

// Copies the stored last message out: 0, or -6 when it does not fit.
int send_last(const tesk_pair_ctx *ctx, uint8_t *out, size_t capacity, size_t *out_len) {
  if (capacity < ctx->last_message_len) return TESK_ERR_BUFFER;
  memcpy(out, ctx->last_message, ctx->last_message_len);
  *out_len = ctx->last_message_len;
  return TESK_OK;
}

void write_fail(const tesk_pair_ctx *ctx, uint8_t reason, uint8_t *out, size_t capacity, size_t *out_len) {
  *out_len = tesk_pair_encode_fail(out, capacity, ctx->sid, reason);
}

// Bytes 8 to 23 of every pairing message carry the sid, so messages of another run are rejected.
bool same_sid(const tesk_pair_ctx *ctx, const uint8_t *msg) { return memcmp(ctx->sid, msg + kSidAt, 16) == 0; }

// Viewer: the host's share and sealed identity.
int viewer_resp(tesk_pair_ctx *ctx, const uint8_t *msg, size_t len, uint8_t *out, size_t capacity,
                size_t *out_len) {
  if (len < TESK_PAIR_RESP_MIN || len > TESK_PAIR_RESP_MAX || !same_sid(ctx, msg)) return TESK_ERR_MALFORMED;
  // A repeated RESP after CONFIRM was built gets the same CONFIRM again, with no new key work.
  if (ctx->state == TESK_PAIR_CONFIRM_SENT) return send_last(ctx, out, capacity, out_len);
  if (ctx->state != TESK_PAIR_INIT_SENT) return TESK_ERR_STATE;

  const uint8_t *yb = msg + kBodyAt;
  // A low-order share changes nothing, so the genuine answer can still follow.
  int rc = derive_keys(ctx, yb, ctx->own_share, yb);
  // State stays INIT_SENT and the ephemeral secret is kept, so another RESP can still be
  // processed.
  if (rc != TESK_OK) return rc;
  rc = open_identity(ctx, msg, len, kBodyAt + 32);
  if (rc == TESK_ERR_AUTH) {
    ctx->state = TESK_PAIR_FAILED;
    wipe_keys(ctx);
    wipe(ctx->ephemeral_secret, 32);
    return rc;
  }
  // A malformed identity returns here without changing the state.
  wipe(ctx->ephemeral_secret, 32);
  if (rc != TESK_OK) return rc;

  uint8_t confirm[TESK_PAIR_CONFIRM_MAX];
  put_header(confirm, TESK_PKT_PAIR_CONFIRM, ctx->sid);
  size_t n = seal_identity(ctx, confirm, kBodyAt);
  // The CONFIRM is stored before it is copied out, so a too-small buffer gives -6 while the run
  // still advances.
  ctx->state = TESK_PAIR_CONFIRM_SENT;
  store_last(ctx, confirm, n);
  return send_last(ctx, out, capacity, out_len);
}

int viewer_done(tesk_pair_ctx *ctx, const uint8_t *msg, size_t len) {
  if (len != TESK_PAIR_DONE_SIZE || !same_sid(ctx, msg)) return TESK_ERR_MALFORMED;
  // A repeated DONE returns 0 while the first returns 1, so only one call reports completion.
  if (ctx->state == TESK_PAIR_FINISHED) return TESK_OK;
  if (ctx->state != TESK_PAIR_CONFIRM_SENT) return TESK_ERR_STATE;
  uint8_t plain = 0xff;
  // DONE is one byte under counter 1 that must decrypt to 0; a failure leaves the state at
  // CONFIRM_SENT.
  if (tesk_aead_decrypt(ctx->receive_key, 1, msg, kBodyAt, msg + kBodyAt, 1, msg + kBodyAt + 1, &plain) != 0 ||
      plain != 0) {
    return TESK_ERR_AUTH;
  }
  ctx->state = TESK_PAIR_FINISHED;
  wipe_keys(ctx);
  return 1;
}

int viewer_fail(tesk_pair_ctx *ctx, const uint8_t *msg, size_t len) {
  if (len != TESK_PAIR_FAIL_SIZE || !same_sid(ctx, msg)) return TESK_ERR_MALFORMED;
  if (ctx->state != TESK_PAIR_INIT_SENT && ctx->state != TESK_PAIR_CONFIRM_SENT) return TESK_ERR_STATE;
  ctx->state = TESK_PAIR_FAILED;
  wipe_keys(ctx);
  wipe(ctx->ephemeral_secret, 32);
  // Any reason other than too many attempts is reported as an authentication failure.
  return msg[kBodyAt] == TESK_PAIR_FAIL_TOO_MANY ? TESK_ERR_ATTEMPTS : TESK_ERR_AUTH;
}

// Host: a viewer's share starts a run (or repeats the current one).
int host_init(tesk_pair_ctx *ctx, const uint8_t *msg, size_t len, uint8_t *out, size_t capacity,
              size_t *out_len) {
  if (len != TESK_PAIR_INIT_SIZE) return TESK_ERR_MALFORMED;
  // A repeated INIT for the current sid gets the stored RESP, or DONE once finished, and costs no
  // attempt.
  if ((ctx->state == TESK_PAIR_RESP_SENT || ctx->state == TESK_PAIR_FINISHED) && same_sid(ctx, msg)) {
    return send_last(ctx, out, capacity, out_len);
  }
  // With a limit of 10, the eleventh new sid is answered with a FAIL carrying that INIT's sid, and
  // the state is not touched.
  if (ctx->attempts_used >= ctx->attempt_limit) {
    *out_len = tesk_pair_encode_fail(out, capacity, msg + kSidAt, TESK_PAIR_FAIL_TOO_MANY);
    return TESK_ERR_ATTEMPTS;
  }
  ctx->state = TESK_PAIR_HOST_WAITING;
  // The attempt is counted before any key work, so a run that fails later still uses it up.
  ++ctx->attempts_used;
  wipe_keys(ctx);
  memcpy(ctx->sid, msg + kSidAt, 16);
  if (tesk_random_bytes(ctx->ephemeral_secret, 32) != 0) {
    wipe(ctx->ephemeral_secret, 32);
    return TESK_ERR_RANDOM;
  }
  uint8_t g[32];
  generator(ctx, g);
  int rc = tesk_crypto::x25519(ctx->own_share, ctx->ephemeral_secret, g);
  wipe(g, sizeof g);
  const uint8_t *ya = msg + kBodyAt;
  if (rc == TESK_OK) rc = derive_keys(ctx, ya, ya, ctx->own_share);
  // The host needs its ephemeral secret only for this derivation, so it is cleared on every path.
  wipe(ctx->ephemeral_secret, 32);
  if (rc != TESK_OK) {
    wipe_keys(ctx);
    // A low-order viewer share or another failed step leaves HOST_WAITING with this sid.
    return TESK_ERR_ZERO_KEY;
  }

  uint8_t resp[TESK_PAIR_RESP_MAX];
  put_header(resp, TESK_PKT_PAIR_RESP, ctx->sid);
  // RESP: header, sid, host share, then the sealed identity with all earlier bytes as associated
  // data.
  memcpy(resp + kBodyAt, ctx->own_share, 32);
  size_t n = seal_identity(ctx, resp, kBodyAt + 32);
  ctx->state = TESK_PAIR_RESP_SENT;
  store_last(ctx, resp, n);
  return send_last(ctx, out, capacity, out_len);
}

int host_confirm(tesk_pair_ctx *ctx, const uint8_t *msg, size_t len, uint8_t *out, size_t capacity,
                 size_t *out_len) {
  if (len < TESK_PAIR_CONFIRM_MIN || len > TESK_PAIR_CONFIRM_MAX || !same_sid(ctx, msg)) return TESK_ERR_MALFORMED;
  if (ctx->state == TESK_PAIR_FINISHED) return send_last(ctx, out, capacity, out_len);
  if (ctx->state != TESK_PAIR_RESP_SENT) return TESK_ERR_STATE;
  int rc = open_identity(ctx, msg, len, kBodyAt);
  if (rc == TESK_ERR_AUTH) {
    // A wrong secret: a new INIT may follow.
    ctx->state = TESK_PAIR_HOST_WAITING;
    // The FAIL is written straight into out and is not stored as the last message.
    wipe_keys(ctx);
    write_fail(ctx, TESK_PAIR_FAIL_WRONG_SECRET, out, capacity, out_len);
    return rc;
  }
  if (rc != TESK_OK) return rc;

  uint8_t done[TESK_PAIR_DONE_SIZE];
  put_header(done, TESK_PKT_PAIR_DONE, ctx->sid);
  const uint8_t zero = 0;
  // Counter 1 because counter 0 of this send key already sealed the RESP identity.
  tesk_aead_encrypt(ctx->send_key, 1, done, kBodyAt, &zero, 1, done + kBodyAt, done + kBodyAt + 1);
  ctx->state = TESK_PAIR_FINISHED;
  wipe_keys(ctx);
  store_last(ctx, done, sizeof done);
  rc = send_last(ctx, out, capacity, out_len);
  // 1 reports that pairing just finished; a too-small buffer still leaves FINISHED with DONE
  // stored.
  return rc == TESK_OK ? 1 : rc;
}

}  // namespace

int tesk_pair_client_start(tesk_pair_ctx *ctx, const tesk_keypair *own, const char *own_name,
                           const char *password, uint8_t *out, size_t capacity, size_t *out_len) {
  if (out_len) *out_len = 0;
  if (!ctx || !own || !out_len) return TESK_ERR_MALFORMED;
  set_own(ctx, TESK_PAIR_VIEWER, own, own_name, password);
  // A failure of either random draw wipes the whole context.
  if (tesk_random_bytes(ctx->sid, 16) != 0 || tesk_random_bytes(ctx->ephemeral_secret, 32) != 0) {
    tesk_pair_wipe(ctx);
    return TESK_ERR_RANDOM;
  }
  uint8_t g[32];
  generator(ctx, g);
  int rc = tesk_crypto::x25519(ctx->own_share, ctx->ephemeral_secret, g);
  wipe(g, sizeof g);
  if (rc != TESK_OK) {  // only for a generator of low order, which the map never gives for a hash
    tesk_pair_wipe(ctx);
    return TESK_ERR_ZERO_KEY;
  }
  ctx->state = TESK_PAIR_INIT_SENT;
  uint8_t init[TESK_PAIR_INIT_SIZE];
  put_header(init, TESK_PKT_PAIR_INIT, ctx->sid);
  memcpy(init + kBodyAt, ctx->own_share, 32);
  // Stored before out is checked, so with a null out the INIT can still be fetched through
  // tesk_pair_last_message.
  store_last(ctx, init, sizeof init);
  if (!out) return TESK_ERR_BUFFER;
  return send_last(ctx, out, capacity, out_len);
}

int tesk_pair_host_init(tesk_pair_ctx *ctx, const tesk_keypair *own, const char *own_name, const char *password,
                        int attempt_limit) {
  if (!ctx || !own) return TESK_ERR_MALFORMED;
  set_own(ctx, TESK_PAIR_HOST, own, own_name, password);
  ctx->state = TESK_PAIR_HOST_WAITING;
  // Example: 0 or 300 gives 10, while 5 stays 5.
  ctx->attempt_limit = uint8_t(attempt_limit >= 1 && attempt_limit <= 254 ? attempt_limit : kDefaultLimit);
  return TESK_OK;
}

int tesk_pair_handle(tesk_pair_ctx *ctx, const uint8_t *msg, size_t len, uint8_t *out, size_t capacity,
                     size_t *out_len) {
  if (out_len) *out_len = 0;
  // A null out is allowed only with zero capacity.
  if (!ctx || !out_len || (capacity && !out)) return TESK_ERR_MALFORMED;
  if (ctx->role != TESK_PAIR_VIEWER && ctx->role != TESK_PAIR_HOST) return TESK_ERR_STATE;
  // Every pairing message holds at least header and sid, with a plain header that has no flags and
  // no session.
  if (len < kBodyAt || !tesk_wire::check_header(msg, len, TESK_VERSION_PLAIN, tesk_wire::kAnyType,
                                                tesk_wire::kHeaderNoFlags | tesk_wire::kHeaderNoSession)) {
    return TESK_ERR_MALFORMED;
  }
  uint8_t type = msg[2];
  if (ctx->role == TESK_PAIR_VIEWER) {
    if (type == TESK_PKT_PAIR_RESP) return viewer_resp(ctx, msg, len, out, capacity, out_len);
    if (type == TESK_PKT_PAIR_DONE) return viewer_done(ctx, msg, len);
    if (type == TESK_PKT_PAIR_FAIL) return viewer_fail(ctx, msg, len);
  } else {
    if (type == TESK_PKT_PAIR_INIT) return host_init(ctx, msg, len, out, capacity, out_len);
    if (type == TESK_PKT_PAIR_CONFIRM) return host_confirm(ctx, msg, len, out, capacity, out_len);
  }
  // A type that this role never receives is treated as malformed.
  return TESK_ERR_MALFORMED;
}

const uint8_t *tesk_pair_last_message(const tesk_pair_ctx *ctx, size_t *out_len) {
  size_t n = ctx ? ctx->last_message_len : 0;
  if (out_len) *out_len = n;
  // Null with length 0 before anything is stored or for a null context.
  return n ? ctx->last_message : nullptr;
}

size_t tesk_pair_encode_fail(uint8_t *out, size_t capacity, const uint8_t sid[16], uint8_t reason) {
  // Returns 0 when it cannot write; otherwise header, sid, and the reason byte at offset 24.
  if (!out || !sid || capacity < TESK_PAIR_FAIL_SIZE) return 0;
  put_header(out, TESK_PKT_PAIR_FAIL, sid);
  out[kBodyAt] = reason;
  return TESK_PAIR_FAIL_SIZE;
}

void tesk_pair_wipe(tesk_pair_ctx *ctx) {
  if (ctx) wipe(ctx, sizeof *ctx);
}
