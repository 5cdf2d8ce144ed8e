// Sessions: Noise IK handshakes, sealed packets with a replay window, and
// CPace pairing. Results are the negative codes of base.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tesk/keys.h"
#include "tesk/pass.h"

// ---------------------------------------------------------------------------
// Sessions and sealed packets

// The result of a handshake. A plain record: it may be copied (for example to
// keep the previous keys for a while after a rekey) and is wiped with
// tesk_session_wipe. tesk_seal may run on several threads at once for one
// session (only send_counter changes, atomically); tesk_open changes the
// receive side and must be serialised per session by the caller.
struct tesk_session {
  uint32_t id;  // chosen by the host, never 0
  uint8_t initiator;  // 1 on the viewer's side, 0 on the host's
  uint8_t send_key[32];
  uint8_t receive_key[32];
  alignas(8) uint64_t send_counter;  // next counter to seal with; advanced atomically
  uint64_t receive_next;  // one past the highest counter accepted so far
  uint64_t window[32];  // counter c owns bit c % 64 of word (c / 64) % 32
  uint8_t peer_key[32];  // the peer's static public key
  uint8_t handshake_hash[64];
};

constexpr size_t TESK_SEAL_OVERHEAD = 24;  // counter (8) and tag (16)
constexpr uint64_t TESK_SEAL_COUNTER_LIMIT = uint64_t(1) << 60;
constexpr uint64_t TESK_REPLAY_WINDOW = 2048;

// Seals a plain packet (magic 0x50, version 1, at least 8 bytes) of length
// plain_len into out: plain_len + 24, or 0 when the packet is not plain, the
// capacity is short or the session has sealed 2^60 packets. out may equal plain.
[[nodiscard]] size_t tesk_seal(tesk_session *s, const uint8_t *plain, size_t plain_len, uint8_t *out, size_t capacity);

// Opens a sealed packet into out (len - 24 bytes, plain header with the
// sealing session's id): 0; -1 malformed; -6 capacity short; -9 another
// session's id; -3 replayed or too old; -2 authentication failed. A failed
// open leaves the session as it was. out may equal sealed.
[[nodiscard]] int tesk_open(tesk_session *s, const uint8_t *sealed, size_t len, uint8_t *out, size_t capacity,
              size_t *out_len);

// ChaCha20-Poly1305 with the nonce of four zero bytes and the counter as a
// little-endian u64. decrypt: 0, or -2 on a bad tag (plain is then zeroed).
void tesk_aead_encrypt(const uint8_t key[32], uint64_t counter, const uint8_t *ad, size_t ad_len,
                       const uint8_t *plain, size_t len, uint8_t *cipher, uint8_t tag[16]);
int tesk_aead_decrypt(const uint8_t key[32], uint64_t counter, const uint8_t *ad, size_t ad_len,
                      const uint8_t *cipher, size_t len, const uint8_t tag[16], uint8_t *plain);

void tesk_session_wipe(tesk_session *s);

// ---------------------------------------------------------------------------
// Noise IK handshakes (Noise_IK_25519_ChaChaPoly_BLAKE2b)

enum : uint8_t {
  TESK_HS_INITIATOR = 1,
  TESK_HS_RESPONDER = 2,
};
enum : uint8_t {
  TESK_HS_READY = 1,
  TESK_HS_FIRST_DONE = 2,
  TESK_HS_COMPLETE = 3,
  TESK_HS_FAILED = 4,
};

// One handshake in progress. Wiped by the function that completes it.
struct tesk_hs_state {
  uint8_t role;
  uint8_t state;
  uint64_t n;
  uint8_t ck[64];
  uint8_t h[64];
  uint8_t k[32];
  tesk_keypair s;
  tesk_keypair e;
  uint8_t rs[32];
  uint8_t re[32];
};

// What version-2 messages carry besides the keys.
struct tesk_hs_info {
  uint32_t version;  // 1 or 2; 0 when nothing was read
  uint64_t timestamp;  // from a viewer's hello; 0 in a response
  uint8_t flags;
  char name[64];  // NUL-terminated, at most 63 bytes
};

constexpr char tesk_prologue[] = "zavizuviru-ik-v1";
constexpr size_t tesk_prologue_len = sizeof tesk_prologue - 1;  // 16
constexpr char tesk_prologue_pass[] = "zavizuviru-ik-pass-v1";
constexpr size_t tesk_prologue_pass_len = sizeof tesk_prologue_pass - 1;  // 21

enum : uint8_t {
  TESK_HS_FLAG_ASK_APPROVAL = 0x01,  // version-2 hello: ask the host's user
};

enum : uint8_t {
  TESK_REJECT_UNKNOWN_DEVICE = 1,
  TESK_REJECT_BUSY = 2,
  TESK_REJECT_TOO_MANY_REQUESTS = 3,
  TESK_REJECT_PASS_REQUIRED = 4,
  TESK_REJECT_PASS_NOT_HERE = 5,
  TESK_REJECT_PASS_NOT_NOW = 6,
  TESK_REJECT_AWAITING_APPROVAL = 11,
  TESK_REJECT_DENIED = 12,
};

constexpr size_t TESK_HS_INIT_SIZE = 112;
constexpr size_t TESK_HS_INIT2_MIN = 114;
constexpr size_t TESK_HS_INIT2_MAX = 177;
constexpr size_t TESK_HS_INIT_PASS_MIN = 113;
constexpr size_t TESK_HS_INIT_PASS_MAX = 492;
constexpr size_t TESK_HS_RESP_SIZE = 60;
constexpr size_t TESK_HS_RESP2_MIN = 62;
constexpr size_t TESK_HS_RESP2_MAX = 125;
constexpr size_t TESK_HS_REJECT_SIZE = 9;
constexpr size_t TESK_HS_PASS_MAX = TESK_PASS_MAX;  // the pass a pass hello carries

// The Noise layer. peer_static is required for the initiator and ignored
// for the responder. ephemeral_secret null draws a fresh one.
int tesk_noise_ik_init(tesk_hs_state *st, int initiator, const uint8_t *prologue, size_t prologue_len,
                       const tesk_keypair *own, const uint8_t *peer_static);
int tesk_noise_ik_write1(tesk_hs_state *st, const uint8_t *ephemeral_secret, const uint8_t *payload,
                         size_t payload_len, uint8_t *out, size_t capacity, size_t *out_len);
[[nodiscard]] int tesk_noise_ik_read1(tesk_hs_state *st, const uint8_t *msg, size_t len, uint8_t *payload,
                        size_t payload_capacity, size_t *payload_len);
int tesk_noise_ik_write2(tesk_hs_state *st, const uint8_t *ephemeral_secret, const uint8_t *payload,
                         size_t payload_len, uint8_t *out, size_t capacity, size_t *out_len);
// Never damages the state: a forged answer leaves it as it was.
[[nodiscard]] int tesk_noise_ik_read2(tesk_hs_state *st, const uint8_t *msg, size_t len, uint8_t *payload,
                        size_t payload_capacity, size_t *payload_len);
void tesk_noise_split(const tesk_hs_state *st, uint8_t first_key[32], uint8_t second_key[32]);

// The handshake messages.
int tesk_hs_client_start(tesk_hs_state *st, const tesk_keypair *own, const uint8_t host_public[32],
                         uint64_t timestamp, uint8_t *out, size_t capacity, size_t *out_len);
int tesk_hs_client_start2(tesk_hs_state *st, const tesk_keypair *own, const uint8_t host_public[32],
                          uint64_t timestamp, int flags, const char *name, uint8_t *out, size_t capacity,
                          size_t *out_len);
int tesk_hs_client_start_pass(tesk_hs_state *st, const tesk_keypair *own, const uint8_t host_public[32],
                              uint64_t timestamp, const uint8_t *pass, size_t pass_len, uint8_t *out,
                              size_t capacity, size_t *out_len);
[[nodiscard]] int tesk_hs_host_read(tesk_hs_state *st, const tesk_keypair *own, const uint8_t *msg, size_t len,
                      uint8_t viewer_public[32], uint64_t *timestamp);
[[nodiscard]] int tesk_hs_host_read2(tesk_hs_state *st, const tesk_keypair *own, const uint8_t *msg, size_t len,
                       uint8_t viewer_public[32], tesk_hs_info *info);
[[nodiscard]] int tesk_hs_host_read_pass(tesk_hs_state *st, const tesk_keypair *own, const uint8_t *msg, size_t len,
                           uint8_t viewer_public[32], uint64_t *timestamp, uint8_t pass[TESK_HS_PASS_MAX],
                           size_t *pass_len);
int tesk_hs_host_respond(tesk_hs_state *st, uint32_t session_id, uint8_t *out, size_t capacity, size_t *out_len,
                         tesk_session *session);
int tesk_hs_host_respond2(tesk_hs_state *st, uint32_t session_id, const char *name, uint8_t *out,
                          size_t capacity, size_t *out_len, tesk_session *session);
[[nodiscard]] int tesk_hs_client_finish(tesk_hs_state *st, const uint8_t *msg, size_t len, tesk_session *session);
[[nodiscard]] int tesk_hs_client_finish2(tesk_hs_state *st, const uint8_t *msg, size_t len, tesk_session *session,
                           tesk_hs_info *info);
size_t tesk_hs_encode_reject(uint8_t *out, size_t capacity, uint8_t reason);
[[nodiscard]] int tesk_hs_decode_reject(const uint8_t *msg, size_t len, uint8_t *reason);

// ---------------------------------------------------------------------------
// CPace pairing

enum : uint8_t {
  TESK_PAIR_VIEWER = 1,
  TESK_PAIR_HOST = 2,
};
enum : uint8_t {
  TESK_PAIR_HOST_WAITING = 0,
  TESK_PAIR_INIT_SENT = 1,
  TESK_PAIR_CONFIRM_SENT = 2,
  TESK_PAIR_RESP_SENT = 3,
  TESK_PAIR_FINISHED = 4,
  TESK_PAIR_FAILED = 5,
};
enum : uint8_t {
  TESK_PAIR_FAIL_WRONG_SECRET = 1,
  TESK_PAIR_FAIL_TOO_MANY = 2,
  TESK_PAIR_FAIL_NOT_PAIRING = 3,
};

constexpr size_t TESK_PAIR_INIT_SIZE = 56;
constexpr size_t TESK_PAIR_RESP_MIN = 105;
constexpr size_t TESK_PAIR_RESP_MAX = 168;
constexpr size_t TESK_PAIR_CONFIRM_MIN = 73;
constexpr size_t TESK_PAIR_CONFIRM_MAX = 136;
constexpr size_t TESK_PAIR_DONE_SIZE = 41;
constexpr size_t TESK_PAIR_FAIL_SIZE = 25;

// One side of a pairing. Wiped with tesk_pair_wipe when done.
struct tesk_pair_ctx {
  uint8_t role;
  uint8_t state;
  uint8_t attempts_used;
  uint8_t attempt_limit;
  char password[64];
  uint8_t password_len;
  uint8_t own_name_len;
  char own_name[64];
  tesk_keypair own;
  uint8_t sid[16];
  uint8_t ephemeral_secret[32];
  uint8_t own_share[32];
  uint8_t send_key[32];
  uint8_t receive_key[32];
  uint8_t last_message[192];
  uint16_t last_message_len;
  uint8_t peer_key[32];
  char peer_name[64];
};

// Viewer: 0 with INIT (56 bytes) in out; -7 random source failed; -6 capacity
// below 56 (INIT is still stored as the last message).
int tesk_pair_client_start(tesk_pair_ctx *ctx, const tesk_keypair *own, const char *own_name,
                           const char *password, uint8_t *out, size_t capacity, size_t *out_len);
// Host: attempt limits outside 1..254 mean 10.
int tesk_pair_host_init(tesk_pair_ctx *ctx, const tesk_keypair *own, const char *own_name, const char *password,
                        int attempt_limit);
// 0 go on (send out when out_len > 0); 1 paired; or a negative code.
[[nodiscard]] int tesk_pair_handle(tesk_pair_ctx *ctx, const uint8_t *msg, size_t len, uint8_t *out, size_t capacity,
                     size_t *out_len);
const uint8_t *tesk_pair_last_message(const tesk_pair_ctx *ctx, size_t *out_len);
size_t tesk_pair_encode_fail(uint8_t *out, size_t capacity, const uint8_t sid[16], uint8_t reason);
void tesk_pair_wipe(tesk_pair_ctx *ctx);

// The CPace generator for X25519 with SHA-512.
void tesk_cpace_generator(uint8_t out[32], const uint8_t *password, size_t password_len, const uint8_t *ci,
                          size_t ci_len, const uint8_t *sid, size_t sid_len);
// 0, or -8 when the X25519 result is all zero (out is then zeroed).
int tesk_cpace_isk(uint8_t out[64], const uint8_t *sid, size_t sid_len, const uint8_t own_secret[32],
                   const uint8_t peer_share[32], const uint8_t ya[32], const uint8_t *ada, size_t ada_len,
                   const uint8_t yb[32], const uint8_t *adb, size_t adb_len);
