// The host's connection object: answers handshakes, keeps the devices it
// trusts and follows each viewer's path. Like the client it owns no socket
// and no thread.
#pragma once

#include "tesk/conn_client.h"  // tesk_recv_info

constexpr int TESK_HOST_MAX_CLIENTS = 32;
constexpr int TESK_HOST_MAX_SESSIONS = 24;
constexpr int TESK_HOST_MAX_LINKS = 8;

struct tesk_host_config {
  tesk_keypair identity;
  const char *name;
  tesk_relay_config relays;
  int32_t lan_count;
  tesk_rv_endpoint lan[4];
  tesk_send_fn send;  // required
  tesk_log_fn log;    // optional
  void *user;
  int32_t plain_pass_through;     // hand other plain packets to the owner (not on an Enterprise host)
  int32_t pin_attempts;           // 10
  int32_t password_attempts;      // 10
  int32_t password_lockout_s;     // 600
  int32_t company_key_count;      // > 0 makes an Enterprise host; at most 2 used
  uint8_t company_keys[2][32];
  int32_t access_request_timeout_s;  // 30
  int32_t access_failures;           // 3, at most 8
  int32_t access_failure_window_s;   // 600
  int32_t access_lockout_s;          // 600
  int32_t approval_on;
  uint32_t approval_wait_ms;  // 60000
};

struct tesk_session_info {
  uint32_t session_id;
  int32_t path_kind;
  tesk_rv_endpoint endpoint;
  uint8_t device_key[32];
  char name[64];
  uint64_t last_packet_us;
};

struct tesk_host;

// authorized and password_record may be null; both are ignored on an Enterprise host.
tesk_host *tesk_host_create(const tesk_host_config *config, const tesk_client_list *authorized,
                            const char *password_record);
// No lock is taken: no other thread may be inside a call. Null is allowed.
void tesk_host_destroy(tesk_host *host);

// 1 application packet (info filled), 2 the owner's plain packet (DISCOVER, or any
// other plain type with pass-through on; the datagram is the caller's), 0 else.
int tesk_host_receive(tesk_host *host, const uint8_t *datagram, size_t len, const tesk_rv_endpoint *from,
                      uint8_t *out, size_t cap, size_t *out_len, tesk_recv_info *info);
// Seals for a link: sealed length, or 0 when no link has that id; to gets its path.
[[nodiscard]] size_t tesk_host_seal(tesk_host *host, uint32_t session, const uint8_t *plain, size_t len, uint8_t *out,
                      size_t cap, tesk_rv_endpoint *to);
uint64_t tesk_host_tick(tesk_host *host);
int tesk_host_poll_event(tesk_host *host, tesk_event *out);
void tesk_host_set_name(tesk_host *host, const char *name);
int tesk_host_session_info_get(tesk_host *host, uint32_t session, tesk_session_info *out);
void tesk_host_session_close(tesk_host *host, uint32_t session);
