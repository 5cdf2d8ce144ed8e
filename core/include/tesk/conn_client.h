// The viewer's connection object: one per host. It owns no socket and no
// thread: the owner feeds it datagrams, ticks it and polls its events.
#pragma once

#include "tesk/conn.h"

// Relay modes.
enum : int {
  TESK_RELAY_ALLOWED = 0,     // every path kind, lookups, punching and relaying
  TESK_RELAY_NEVER = 1,       // no relay allocation, relay paths never used
  TESK_RELAY_ONLY = 2,        // only relay paths
  TESK_RELAY_NO_SERVERS = 3,  // no relay paths and no relay-server work at all
};

constexpr int TESK_CLIENT_MAX_PATHS = 16;
constexpr int TESK_CLIENT_MAX_SESSIONS = 4;
constexpr size_t TESK_ACCESS_PASS_MAX = TESK_PASS_MAX;  // the access pass a client presents

// Filled by the owner and copied by tesk_client_create; pointers need only live
// during that call. 0 in a time or count field means its default.
struct tesk_client_config {
  tesk_keypair identity;
  const char *name;
  tesk_relay_config relays;
  int32_t lan_count;
  tesk_rv_endpoint lan[4];
  tesk_send_fn send;  // required
  tesk_log_fn log;    // optional
  void *user;
  int32_t has_host_key;
  uint8_t host_key[32];
  const char *device_code;  // the host's key code when its key is not known
  int32_t relay_mode;       // TESK_RELAY_*
  uint32_t settle_ms;       // 2000
  uint32_t silence_ms;      // 1200
  uint32_t hold_ms;         // 3000
  uint64_t rekey_packets;   // 2^40
  uint32_t rekey_seconds;   // 3600
  const uint8_t *access_pass;
  size_t access_pass_len;
  int32_t allow_approval;
  uint32_t approval_wait_ms;  // 60000
};

struct tesk_client_path_status {
  int32_t kind;
  int32_t alive;
  int32_t server_index;
  uint32_t rtt;
  tesk_rv_endpoint endpoint;
};

struct tesk_client_status {
  int32_t connected;
  uint32_t session_id;
  int32_t path_kind;
  uint32_t rtt;
  tesk_rv_endpoint endpoint;
  uint64_t max_datagram;
  uint64_t max_plain;
  int32_t path_count;
  tesk_client_path_status paths[TESK_CLIENT_MAX_PATHS];
};

// Filled by the receive calls when they return 1.
struct tesk_recv_info {
  uint32_t session_id;  // link session id
  int32_t first;        // host only: the link's first application packet
  int32_t path_kind;    // 0 when the sender is not a known path
};

struct tesk_client;

tesk_client *tesk_client_create(const tesk_client_config *config);
// No lock is taken: no other thread may be inside a call. Null is allowed.
void tesk_client_destroy(tesk_client *client);

// 0, or -1 for an empty endpoint, port 0 or no free path slot. kind 1, 2 and 5
// are taken as given (1 only for a LAN-class address), others are classed.
int tesk_client_add_candidate(tesk_client *client, const tesk_rv_endpoint *ep, int kind);
// 0, or -1 when neither a host key nor (approval and a key code) is known.
int tesk_client_connect(tesk_client *client);
// Claims one more session slot: 0, or -1 without a host key or a free slot.
// The session's id arrives with TESK_EV_SESSION_UP.
int tesk_client_open_session(tesk_client *client);
// Closes the session with that link session id, or every session for 0.
void tesk_client_session_close(tesk_client *client, uint32_t session);
void tesk_client_set_name(tesk_client *client, const char *name);
// Starts pairing with a PIN or password (kind 0 guesses): 0 or -1.
int tesk_client_pair(tesk_client *client, const char *secret, int kind);

// 1 application packet (opened into out, the link session id in its header),
// 2 LAN discovery reply (the datagram itself is the caller's to decode), 0 else.
int tesk_client_receive(tesk_client *client, const uint8_t *datagram, size_t len, const tesk_rv_endpoint *from,
                        uint8_t *out, size_t cap, size_t *out_len, tesk_recv_info *info);
// Seals a plain packet for a session (0: the first up one): sealed length, or 0
// when no such session is up, no current path exists or cap is short. to, when
// given, receives the current path's endpoint.
[[nodiscard]] size_t tesk_client_seal(tesk_client *client, uint32_t session, const uint8_t *plain, size_t len, uint8_t *out,
                        size_t cap, tesk_rv_endpoint *to);
// Runs the timers; returns microseconds until the next call is due.
uint64_t tesk_client_tick(tesk_client *client);
int tesk_client_poll_event(tesk_client *client, tesk_event *out);
// Rekeys every up session that has none under way, at the next tick.
void tesk_client_rekey(tesk_client *client);
void tesk_client_status_get(tesk_client *client, tesk_client_status *out);
// The resolver's report of a relay server's address (ep null or empty: failed).
void tesk_client_server_resolved(tesk_client *client, const char *host, uint16_t port, const tesk_rv_endpoint *ep);
