// The client connection object's record and its internal steps (internal).
#pragma once

#include "core/conn/base.h"
#include "tesk/conn_client.h"
#include "tesk/secure.h"

constexpr int CLIENT_MODE_IDLE = 0;
constexpr int CLIENT_MODE_PAIRING = 1;
constexpr int CLIENT_MODE_CONNECTING = 2;

constexpr int SESSION_FREE = 0;
constexpr int SESSION_HANDSHAKING = 1;
constexpr int SESSION_ACCESS_WAIT = 2;
constexpr int SESSION_UP = 3;

constexpr int HELLO_COPIES = 6;
constexpr size_t HELLO_MAX = 492;
constexpr size_t ANSWER_MAX = 125;
constexpr uint64_t HELLO_KEEP_US = 5 * CONN_S;  // copies older than this are wiped
constexpr uint64_t OLD_KEYS_KEEP_US = 5 * CONN_S;
constexpr uint64_t ALIVE_US = 1500000;  // a path answered within this is alive

struct client_path {
  int32_t used;
  int32_t kind;
  int32_t server;
  int32_t confirmed;
  tesk_rv_endpoint ep;
  uint64_t last_heard;
  uint64_t last_answer;
  uint64_t alive_since;
  uint64_t next_probe;
  uint32_t rtt;
  int32_t rtt_provisional;
};

// Per built hello: when it first went out on each path slot, and on which
// slots it went out more than once (their round-trip samples are ambiguous).
struct hello_sends {
  uint64_t first[TESK_CLIENT_MAX_PATHS];
  uint32_t resent;
};

struct hello_copy {
  int32_t live;
  tesk_hs_state hs;
  int32_t version;  // 0 pass hello, 1, 2
  uint64_t built;
  uint64_t timestamp;
  hello_sends sends;
};

struct client_session {
  int32_t state;
  uint32_t id;  // link session id, kept across rekeys
  tesk_session cur;
  tesk_session old;
  tesk_session fresh;  // keys of a rekey waiting for REKEY_DONE
  int32_t old_kept;
  int32_t new_pending;
  uint64_t old_expiry;
  uint64_t last_rekey;
  uint64_t next_rekey_msg;
  uint64_t next_hello;
  int32_t hellos_built;  // hellos built for the handshake under way
  hello_copy hellos[HELLO_COPIES];
  int32_t hello_pending;
  int32_t answer_stored;
  uint8_t hello[HELLO_MAX];
  size_t hello_len;
  uint8_t answer[ANSWER_MAX];
  size_t answer_len;
  hello_sends answered;
  // Access requests of pass holders.
  uint64_t next_access;
  int32_t code_recorded;
  uint8_t code[16];
  tesk_rv_endpoint answer_from;
};

// Relay-server work (lookups, punching, binding), one per server.
struct client_server_work {
  int32_t state;  // 0 idle, 1 looking up, 2 found
  int32_t failure_reported;
  int32_t bound;
  int32_t tries;
  uint32_t request_id;
  uint32_t allocation_id;
  uint32_t lookup_rtt;
  uint64_t next_lookup;
  uint64_t last_lookup_sent;
  uint64_t punch_deadline;
  uint64_t next_punch;
  uint64_t next_bind;
  uint8_t alloc_token[16];
  uint8_t punch_token[16];
  tesk_rv_endpoint host_eps[5];
  int32_t host_ep_count;
  int32_t binds_unanswered;  // BINDs sent since the last BOUND
};

struct tesk_client {
  conn_base base;
  int32_t has_key;
  int32_t has_code;
  uint8_t host_key[32];
  uint8_t code[5];
  char host_name[64];
  int32_t relay_mode;
  uint64_t settle_us;
  uint64_t silence_us;
  uint64_t hold_us;
  uint64_t rekey_packets;
  uint64_t rekey_us;
  int32_t mode;
  client_path paths[TESK_CLIENT_MAX_PATHS];
  int32_t current;
  uint64_t first_up;
  uint64_t last_switch;
  client_session sessions[TESK_CLIENT_MAX_SESSIONS];
  uint64_t newest_timestamp;
  int32_t host_version;  // -1 unknown, 0 version 1, 1 version 2
  client_server_work work[CONN_MAX_SERVERS];
  uint32_t probe_seq;
  uint32_t punch_seq;
  uint64_t last_reject_log;
  uint8_t pass[TESK_ACCESS_PASS_MAX];
  size_t pass_len;
  // Pairing and approval.
  int32_t allow_approval;
  uint64_t approval_wait_us;
  int32_t waiting_for_user;
  int32_t pair_info_received;
  int32_t paired_event_sent;
  uint32_t query_nonce;
  uint64_t next_query;
  uint64_t code_deadline;
  uint64_t approval_deadline;
  // PIN and password pairing.
  char secret[256];
  int32_t kind_requested;  // 0 guess, 1 PIN, 2 password
  int32_t kind_used;
  int32_t derived;
  int32_t pair_state;  // 0 querying, 2 PAIR_INIT sent, 3 PAIR_CONFIRM sent
  uint64_t pair_next_send;
  uint64_t pair_deadline;
  tesk_rv_endpoint pair_from;
  uint8_t info_flags;
  uint8_t info_salt[16];
  uint8_t info_key[32];
  uint32_t info_memory_kib;
  uint32_t info_passes;
  tesk_pair_ctx pair;
  uint8_t pair_init[192];
  size_t pair_init_len;
};

// Paths.
bool client_path_usable(const tesk_client *c, int slot);
bool client_path_alive(const tesk_client *c, int slot, uint64_t now);
int client_path_find(const tesk_client *c, const tesk_rv_endpoint *ep);
int client_path_add(tesk_client *c, const tesk_rv_endpoint *ep, int kind, int server, uint64_t now, bool *added);
void client_path_kick(tesk_client *c, int slot, uint64_t now);
void client_path_answered(tesk_client *c, int slot, uint64_t sample, int ambiguous, uint64_t now);
void client_probe_echo(tesk_client *c, int slot, const uint8_t *plain, size_t len, uint64_t now);
uint64_t client_path_work(tesk_client *c, uint64_t now, uint64_t wake);
void client_switch_path(tesk_client *c, int slot, uint64_t now, const char *reason);

// Sessions.
int client_first_up(const tesk_client *c);
bool client_any_up(const tesk_client *c);
void client_start_connecting(tesk_client *c, uint64_t now);
void client_claim_slot(tesk_client *c, int index, uint64_t now);
void client_session_wipe(client_session *s);
void client_hs_send_on(tesk_client *c, client_session *s, int slot);
uint64_t client_session_work(tesk_client *c, uint64_t now, uint64_t wake, bool *active);
void client_on_hs_resp(tesk_client *c, const uint8_t *d, size_t len, const tesk_rv_endpoint *from, uint64_t now);
void client_on_hs_reject(tesk_client *c, const uint8_t *d, size_t len, const tesk_rv_endpoint *from, uint64_t now);
void client_on_rekey_done(tesk_client *c, client_session *s, uint64_t now);
void client_go_idle_if_empty(tesk_client *c);

// Work of other areas; each returns the lowered wake-up time.
uint64_t client_pair_work(tesk_client *c, uint64_t now, uint64_t wake, bool *active);
uint64_t client_approval_work(tesk_client *c, uint64_t now, uint64_t wake, bool *active);
uint64_t client_server_work_run(tesk_client *c, uint64_t now, uint64_t wake, bool *active);
void client_servers_reset_unfound(tesk_client *c, uint64_t now);
void client_server_reset(tesk_client *c, int index, uint64_t now);
int client_on_plain_pairing(tesk_client *c, const uint8_t *d, size_t len, const tesk_rv_endpoint *from, uint64_t now);
int client_on_rv(tesk_client *c, const uint8_t *d, size_t len, const tesk_rv_endpoint *from, uint64_t now);
int client_on_access(tesk_client *c, client_session *s, const uint8_t *plain, size_t len, uint64_t now);
int client_host_lists(const tesk_client *c, const tesk_rv_endpoint *ep);
void client_send_pair_query(tesk_client *c, int slot);
void client_on_approval_reject(tesk_client *c, int reason, const tesk_rv_endpoint *from, uint64_t now);
bool client_pair_query_wanted(const tesk_client *c);
// Access requests of a session waiting for the host's answer, and the step
// that brings a session up once the host allows it.
uint64_t client_access_work(tesk_client *c, client_session *s, uint64_t now, uint64_t wake, bool *active);
void client_session_come_up(tesk_client *c, client_session *s, uint64_t now);
