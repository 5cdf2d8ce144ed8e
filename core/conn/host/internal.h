// The host connection object's record and its internal steps (internal).
#pragma once

#include "core/conn/base.h"
#include "tesk/conn_host.h"
#include "tesk/secure.h"
#include "tesk/pass.h"

constexpr int HOST_SESSION_FREE = 0;
constexpr int HOST_SESSION_ANSWERED = 1;
constexpr int HOST_SESSION_ATTACHED = 2;

// Access states of a session.
constexpr int ACCESS_NONE = 0;
constexpr int ACCESS_VERIFIED = 1;
constexpr int ACCESS_PENDING = 2;
constexpr int ACCESS_GRANTED = 3;
constexpr int ACCESS_REFUSED = 4;

constexpr size_t HOST_ANSWER_MAX = 192;
constexpr uint64_t HOST_BUSY_US = 3 * CONN_S;
constexpr uint64_t HOST_ANSWERED_KEEP_US = 10 * CONN_S;
constexpr uint64_t HOST_PREV_KEEP_US = 5 * CONN_S;
constexpr uint64_t HOST_LINK_IDLE_US = 60 * CONN_S;

// The token buckets of a host.
enum : int {
  BUCKET_HANDSHAKE,   // 20/s, burst 40
  BUCKET_REJECT,      // 5/s, burst 10
  BUCKET_REJECT_LOG,  // 1/s, burst 3
  BUCKET_HELLO_ACK,   // 5/s, burst 10
  BUCKET_PAIR_QUERY,
  BUCKET_PAIR,
  BUCKET_APPROVAL,
  BUCKET_COUNT,
};

struct host_client {
  int32_t used;
  uint8_t key[32];
  char name[64];
  int32_t custom;
  uint64_t paired;         // Unix seconds
  uint64_t newest_ts;      // newest accepted hello timestamp
  uint8_t hello_digest[16];
  uint8_t answer[HOST_ANSWER_MAX];
  size_t answer_len;
  int32_t answer_cached;
  int32_t granted;  // access grant of a pass holder
  uint8_t grant_pass[TESK_HS_PASS_MAX];
  size_t grant_pass_len;
  uint8_t grant_digest[16];
  uint64_t last_seen;
};

struct host_session {
  int32_t state;
  tesk_session keys;
  int32_t client;
  int32_t link;
  uint64_t created;
  char name[64];  // the name the device announced in its hello
  int32_t access;
  uint8_t refusal;
  uint8_t pass[TESK_HS_PASS_MAX];
  size_t pass_len;
  uint8_t pass_digest[16];
};

struct host_link {
  int32_t used;
  uint32_t id;  // link session id: the crypto id of its first session
  int32_t client;
  int32_t cur;
  int32_t prev;
  uint64_t prev_expiry;
  int32_t has_path;
  tesk_rv_endpoint path;
  int32_t path_kind;
  int32_t path_session;    // session of the packet that last moved the path
  uint64_t path_counter;   // and its sealed-packet counter
  uint64_t last_packet;
  int32_t first_delivered;
};

// Registration with one relay server.
struct host_registration {
  int32_t state;  // 0 not registered, 1 challenged, 2 registered
  uint8_t server_key[32];
  uint8_t challenge[16];
  int32_t unanswered;
  int32_t last_error;  // 0 none, -1 for an error status 0
  uint64_t next;
  uint64_t last_sent;
  tesk_rv_endpoint observed;
  uint32_t rtt;
};

constexpr int HOST_MAX_ALLOCATIONS = 8;

struct host_allocation {
  int32_t used;
  int32_t server;
  int32_t binding;  // only the newest allocation of a server binds, and those in use
  int32_t bound;
  uint32_t id;
  uint8_t token[16];
  uint8_t punch_token[16];
  tesk_rv_endpoint viewer[5];
  int32_t viewer_count;
  uint64_t created;
  uint64_t punch_deadline;
  uint64_t next_punch;
  uint64_t next_bind;
};

// The web-signalling block, allocated with the first offer.
struct host_web;
struct host_web_holder {
  host_web *block = nullptr;
  ~host_web_holder();
};

// Pairing (PIN, password, approval) and access requests.
struct host_pair_attempt {
  int32_t active;
  int32_t number;
  uint8_t sid[16];
  uint64_t start;
  tesk_rv_endpoint from;
};

struct host_approval_request {
  int32_t used;
  uint8_t key[32];
  char name[64];
  tesk_rv_endpoint ep;
  int32_t path_kind;
  uint64_t created;
  uint64_t last_seen;
};

struct host_deny_entry {
  uint8_t key[32];
  uint64_t expiry;
};

struct host_pairing {
  int32_t pin_open;
  char pin[8];
  uint64_t pin_window_end;  // 0: no limit
  uint64_t pin_lockout_end;
  tesk_pair_ctx pin_ctx;
  host_pair_attempt pin_try;
  int32_t pw_set;
  uint8_t salt[16];
  uint8_t hash[32];
  uint32_t memory_kib;
  uint32_t passes;
  tesk_pair_ctx pw_ctx;
  host_pair_attempt pw_try;
  uint64_t pw_lockout_end;
  uint64_t pw_last_start;
  host_approval_request approvals[3];
  uint64_t approval_starts[10];
  int32_t approval_next;
  host_deny_entry deny[16];
  conn_bucket query_bucket;  // PAIR_QUERY answers 20/s, burst 40
  conn_bucket start_bucket;  // pairing starts 10/s, burst 20
  conn_bucket fail_bucket;   // PAIR_FAIL replies 5/s, burst 10
};

struct host_access {
  int32_t available;  // someone at the host can answer
  int32_t active;
  uint32_t number;
  int32_t session;
  int32_t client;
  uint8_t value[16];
  char code[8];
  uint32_t wrong;
  uint64_t deadline;
  uint64_t last_asked;
  tesk_rv_endpoint ep;
  tesk_pass pass;
  uint8_t digest[16];
  uint64_t failures[8];
  int32_t failure_next;
  uint64_t lockout_end;
};

// Hellos that reach the Diffie-Hellman step, per sender address (any port):
// 10/s with a burst of 20, the least recently used address making room.
constexpr int HOST_HELLO_SOURCES = 32;
constexpr uint32_t HOST_HELLO_SOURCE_RATE = 10;
constexpr uint32_t HOST_HELLO_SOURCE_BURST = 20;
struct host_source_bucket {
  int32_t used;
  uint8_t family;
  uint8_t addr[16];
  uint64_t last_use;
  conn_bucket bucket;
};

struct tesk_host {
  conn_base base;
  int32_t pass_through;
  int32_t enterprise;
  int32_t company_count;
  uint8_t company_keys[2][32];
  int32_t approval_on;
  uint64_t approval_wait_us;
  int32_t pin_attempts;
  int32_t password_attempts;
  uint64_t password_lockout_us;
  uint64_t access_timeout_us;
  int32_t access_failures;
  uint64_t access_window_us;
  uint64_t access_lockout_us;
  host_client clients[TESK_HOST_MAX_CLIENTS];
  host_session sessions[TESK_HOST_MAX_SESSIONS];
  host_link links[TESK_HOST_MAX_LINKS];
  conn_bucket buckets[BUCKET_COUNT];
  host_source_bucket hello_sources[HOST_HELLO_SOURCES];
  host_pairing pairing;
  host_access access;
  // Relay servers: registrations, allocations and web signalling.
  host_registration regs[CONN_MAX_SERVERS];
  host_allocation allocs[HOST_MAX_ALLOCATIONS];
  uint32_t punch_seq;
  conn_bucket peer_bucket;
  int32_t peer_bucket_ready;
  host_web_holder web;
};

bool host_bucket(tesk_host *h, int which, uint64_t now);
// The hello bucket of the sender's address, in front of the shared handshake
// bucket, so that one address cannot use up the handshakes of everyone.
bool host_hello_source_ok(tesk_host *h, const tesk_rv_endpoint *from, uint64_t now);
int host_client_find(const tesk_host *h, const uint8_t key[32]);
void host_send_reject(tesk_host *h, const tesk_rv_endpoint *to, int reason, uint64_t now);
void host_on_hello(tesk_host *h, const uint8_t *d, size_t len, const tesk_rv_endpoint *from, uint64_t now);
int host_on_sealed(tesk_host *h, const uint8_t *d, size_t len, const tesk_rv_endpoint *from, uint8_t *out,
                   size_t cap, size_t *out_len, tesk_recv_info *info, uint64_t now);
void host_session_free(tesk_host *h, int index);
void host_link_close(tesk_host *h, int index);
uint64_t host_links_work(tesk_host *h, uint64_t now, uint64_t wake);

// Work of other areas; each returns the lowered wake-up time.
uint64_t host_pairing_work(tesk_host *h, uint64_t now, uint64_t wake);
uint64_t host_access_work(tesk_host *h, uint64_t now, uint64_t wake);
uint64_t host_relay_work(tesk_host *h, uint64_t now, uint64_t wake);
// An unknown device's version-2 hello asking for approval: the reject reason to
// send (0 none), or -1 when approvals are not handled (the device is unknown).
int host_approval_hello(tesk_host *h, const uint8_t key[32], const char *name, const tesk_rv_endpoint *from,
                        uint64_t now);
int host_on_pairing(tesk_host *h, const uint8_t *d, size_t len, const tesk_rv_endpoint *from, uint64_t now);
int host_on_access(tesk_host *h, int session, const uint8_t *plain, size_t len, const tesk_rv_endpoint *from,
                   uint64_t now);
void host_access_session_freed(tesk_host *h, int session);
void host_grant_recheck(tesk_host *h, int client);
int host_on_server_msg(tesk_host *h, int server, const uint8_t *d, size_t len, const tesk_rv_endpoint *from,
                       uint64_t now);
int host_on_punch(tesk_host *h, const uint8_t *d, size_t len, const tesk_rv_endpoint *from, uint64_t now);
bool host_is_allocation_peer(const tesk_host *h, const tesk_rv_endpoint *ep);
void host_pairing_init(tesk_host *h, const char *password_record, uint64_t now);

// Relay servers and web signalling.
uint64_t host_register_work(tesk_host *h, uint64_t now, uint64_t wake);
void host_on_registration_msg(tesk_host *h, int server, const tesk_rv_msg &m, uint64_t now);
bool host_link_on_relay(const tesk_host *h, int server);
void host_web_on_fragment(tesk_host *h, int server, const uint8_t *d, size_t len, uint64_t now);
uint64_t host_web_work(tesk_host *h, uint64_t now, uint64_t wake);
void host_web_drop_all(tesk_host *h);

// Shared by pairing, approvals, the device list and access requests.
int host_device_store(tesk_host *h, const uint8_t key[32], const char *name, bool *added);
bool host_device_list_full(const tesk_host *h);
void host_pin_close(tesk_host *h, const char *why);
int host_endpoint_kind(const tesk_host *h, const tesk_rv_endpoint *ep);
void host_access_end_for_client(tesk_host *h, int client);
uint64_t host_approval_work(tesk_host *h, uint64_t now, uint64_t wake);
