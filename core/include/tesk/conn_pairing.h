// The host's pairing, approval, device-list and access-request calls. The
// client's side is tesk_client_pair (conn_client.h) and the events it reports.
#pragma once

#include "tesk/conn_host.h"
#include "tesk/pass.h"

// Room a password record needs ("zavizuviru-pw1 <salt> <memory> <passes> <hash>").
constexpr size_t TESK_PASSWORD_RECORD_MIN = 160;
// The host's own derivation parameters for a new password.
constexpr uint32_t TESK_PASSWORD_MEMORY_KIB = 65536;
constexpr uint32_t TESK_PASSWORD_PASSES = 3;

struct tesk_pairing_status {
  int32_t pin_open;
  char pin[8];  // the six digits, only while open
  char key_code[10];  // the host's own key code
  uint32_t seconds_left;  // of the PIN window; 0 when unlimited or closed
  int32_t password_set;
  int32_t password_locked;
  int32_t pin_locked;  // too many wrong PINs: PIN pairing refuses until the lockout ends
};

// Opens PIN pairing with a new PIN for the given seconds (0: 120): 0, or -1 on an
// Enterprise host or when no PIN can be drawn (PIN pairing is closed then).
int tesk_host_pairing_open(tesk_host *host, uint32_t seconds);
void tesk_host_pairing_close(tesk_host *host);
void tesk_host_pairing_status(tesk_host *host, tesk_pairing_status *out);
// Sets the pairing password and writes its record (a secret: store it privately)
// into record, which needs TESK_PASSWORD_RECORD_MIN bytes: 0 or -1.
int tesk_host_set_password(tesk_host *host, const char *password, char *record, size_t capacity);
void tesk_host_clear_password(tesk_host *host);

// The authorized devices in slot order: their number (an Enterprise host exports none).
int tesk_host_export_clients(tesk_host *host, tesk_client_list *out);
// 0, or -1 (Enterprise host, list full).
int tesk_host_add_client(tesk_host *host, const uint8_t key[32], const char *name);
// 0, or -1 when the device is not in the list.
int tesk_host_remove_client(tesk_host *host, const uint8_t key[32]);
int tesk_host_rename_client(tesk_host *host, const uint8_t key[32], const char *name);

void tesk_host_set_approval(tesk_host *host, int on);
// 0, -1 (Enterprise host, no pending request for the key) or -2 (allowed, but the list is full).
int tesk_host_approve(tesk_host *host, const uint8_t key[32], int allow);

// ACCESS replies.
enum : uint8_t {
  TESK_ACCESS_ASKING = 1,
  TESK_ACCESS_ALLOWED = 2,
  TESK_ACCESS_REFUSED = 3,
};
// Reasons of a refused access request.
enum : uint8_t {
  TESK_ACCESS_OTHER_WAITING = 2,
  TESK_ACCESS_DENIED = 7,
  TESK_ACCESS_NO_ANSWER = 8,
  TESK_ACCESS_LOCKED_OUT = 9,
  TESK_ACCESS_NOBODY = 10,
};
constexpr size_t TESK_ACCESS_REQUEST_SIZE = 8;
constexpr size_t TESK_ACCESS_REPLY_SIZE = 28;

struct tesk_access_request {
  uint32_t number;
  uint32_t seconds_left;
  int32_t tries_left;
  int32_t path_kind;
  tesk_rv_endpoint endpoint;
  char key_code[10];  // the asking device's
  tesk_pass pass;
};

// 1 with the active request, or 0.
int tesk_host_access_pending(tesk_host *host, tesk_access_request *out);
// The code the host's user typed (six digits; spaces and '-' ignored): 0 allowed;
// 1 wrong, tries left; 2 wrong for the third time (the request ends); -1 no such
// request; -2 not six digits (does not count as a try).
int tesk_host_access_allow(tesk_host *host, uint32_t number, const char *code);
int tesk_host_access_deny(tesk_host *host, uint32_t number);
// Whether someone at this computer can answer requests (off at creation).
void tesk_host_access_set_available(tesk_host *host, int available);
// The pass of a link's current session when it is granted: 0, or -1 (out zeroed).
int tesk_host_session_pass(tesk_host *host, uint32_t session, tesk_pass *out);
