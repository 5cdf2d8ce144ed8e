// What the client and host connection objects share: callbacks, events,
// pairing kinds, reject reasons, the secret helpers and the small plain
// pairing packets. The objects themselves are in conn_client.h and conn_host.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tesk/keys.h"
#include "tesk/endpoint.h"
#include "tesk/rendezvous.h"
#include "tesk/secure.h"
#include "tesk/relay_config.h"
#include "tesk/lists.h"

// Sends one datagram; called with the object's lock held, must not call back into it.
typedef void (*tesk_send_fn)(void *user, const tesk_rv_endpoint *to, const uint8_t *data, size_t len);
// One log line without prefix, at most 511 characters.
typedef void (*tesk_log_fn)(void *user, const char *line);

// Event types.
enum : int {
  TESK_EV_CLIENT_PAIRED = 1,
  TESK_EV_PAIR_ATTEMPT = 2,
  TESK_EV_PAIR_ATTEMPT_FAILED = 3,
  TESK_EV_NEW_PIN = 4,
  TESK_EV_PAIRING_CLOSED = 5,
  TESK_EV_CLIENT_CONNECTED = 6,
  TESK_EV_CLIENT_REJECTED = 7,
  TESK_EV_REGISTERED = 8,
  TESK_EV_SERVER_SILENT = 9,
  TESK_EV_PATH = 10,
  TESK_EV_REKEYED = 11,
  TESK_EV_PAIRED = 12,
  TESK_EV_PAIR_FAILED = 13,
  TESK_EV_SESSION_UP = 14,
  TESK_EV_REJECTED = 15,
  TESK_EV_LOOKUP_FAILED = 16,
  TESK_EV_ACCESS_REQUEST = 17,
  TESK_EV_ACCESS_ENDED = 18,
  TESK_EV_ACCESS_LOCKOUT = 19,
  TESK_EV_APPROVAL_CODE = 20,
  TESK_EV_APPROVAL_REQUEST = 21,
  TESK_EV_APPROVAL_ENDED = 22,
  TESK_EV_APPROVAL_WAIT = 23,
  TESK_EV_WEB_SIGNAL = 64,
};

// Pairing kinds.
enum : int {
  TESK_PAIR_PIN = 1,
  TESK_PAIR_PASSWORD = 2,
  TESK_PAIR_APPROVAL = 3,
};

// Reasons of TESK_EV_PAIR_FAILED; 1 TESK_PAIR_FAIL_WRONG_SECRET and 3
// TESK_PAIR_FAIL_NOT_PAIRING are shared with pairing (secure.h), as are the
// TESK_REJECT_* reasons of HS_REJECT.
enum : int {
  TESK_PAIR_FAIL_LOCKED = 2,
  TESK_PAIR_FAIL_KEY_MISMATCH = 4,
  TESK_PAIR_FAIL_NO_ANSWER = 5,
  TESK_PAIR_FAIL_DENIED = 6,
  TESK_PAIR_FAIL_UNANSWERED = 7,
};

// Lookup status 1: the host is not registered at that relay server.
enum : int { TESK_LOOKUP_NOT_REGISTERED = 1 };

// What a connection object reports to its owner; copied out by value.
struct tesk_event {
  int32_t type;
  int32_t reason;       // type-specific reason or number
  int32_t kind;         // pairing kind
  int32_t path_kind;    // tesk_path_kind
  int32_t server_index; // relay server index, -1 when none
  uint32_t session_id;  // link session id
  uint32_t rtt;         // round trip in microseconds
  tesk_rv_endpoint endpoint;
  uint8_t key[32];      // the peer's public key
  uint8_t key_id[16];
  char name[64];
  char extra[8];        // type-specific text, NUL-terminated
};

constexpr int TESK_EVENT_QUEUE = 64;  // the oldest event is dropped when full

// TESK_PAIR_PIN for exactly six ASCII digits, else TESK_PAIR_PASSWORD (also for null).
int tesk_secret_guess_kind(const char *secret);

// Argon2id (one lane) of a password with a 16-byte salt: 0, or -1 for memory outside
// 8..1048576 KiB, passes outside 1..16, a null password or a failed allocation.
int tesk_password_derive(uint8_t out[32], const char *password, const uint8_t salt[16], uint32_t memory_kib,
                         uint32_t passes);

// PAIR_QUERY (viewer to host) and PAIR_INFO (host to viewer), plain packets.
constexpr size_t TESK_PAIR_QUERY_SIZE = 64;
constexpr size_t TESK_PAIR_INFO_MIN_SIZE = 70;
enum : uint8_t {
  TESK_PAIR_INFO_PIN_OPEN = 0x01,
  TESK_PAIR_INFO_PASSWORD_SET = 0x02,
  TESK_PAIR_INFO_PASSWORD_LOCKED = 0x04,
  TESK_PAIR_INFO_APPROVAL = 0x08,
  TESK_PAIR_INFO_HS_V2 = 0x10,
};

struct tesk_pair_info {
  uint32_t nonce;
  uint8_t flags;  // TESK_PAIR_INFO_*
  uint32_t memory_kib;
  uint32_t passes;
  uint8_t salt[16];
  uint8_t host_key[32];
};

void tesk_pair_query_make(uint8_t out[64], uint32_t nonce);
// 0, or -1 unless version 1 type 86 of exactly 70 + n bytes with n <= 63. The name
// (n bytes at offset 70, length at offset 69) is read by the caller.
[[nodiscard]] int tesk_pair_info_parse(const uint8_t *packet, size_t len, tesk_pair_info *out);
