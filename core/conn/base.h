// The base shared by the client and host connection objects (internal).
// Everything here runs with the owning object's lock held.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/base/random.h"
#include "tesk/base.h"
#include "tesk/conn.h"
#include "tesk/protocol.h"

constexpr int CONN_MAX_SERVERS = 8;
constexpr int CONN_MAX_LAN = 4;
constexpr uint64_t CONN_MS = 1000;
constexpr uint64_t CONN_S = 1000000;

struct conn_server {
  char host[254];
  uint16_t port;
  uint8_t key[32];  // message key derived from the network key text
  tesk_rv_endpoint ep;
  uint32_t fail_logged;
};

struct conn_base {
  std::mutex lock;
  tesk_keypair identity;
  char name[64];
  tesk_send_fn send;
  tesk_log_fn log;
  void *user;
  int32_t server_count;
  conn_server servers[CONN_MAX_SERVERS];
  int32_t lan_count;
  tesk_rv_endpoint lan[CONN_MAX_LAN];
  tesk_event events[TESK_EVENT_QUEUE];
  int32_t ev_head;
  int32_t ev_count;
};

void conn_base_init(conn_base *b, const tesk_keypair *identity, const char *name, const tesk_relay_config *relays,
                    const tesk_rv_endpoint *lan, int lan_count, tesk_send_fn send, tesk_log_fn log, void *user);
int conn_servers_load(conn_server table[CONN_MAX_SERVERS], const tesk_relay_config *relays);

// A zeroed event with its type set and server index -1, for the caller to fill.
tesk_event *conn_ev_push(conn_base *b, int type);
int conn_ev_pop(conn_base *b, tesk_event *out);
// Puts the peer into an event: its key and key id, and its name and endpoint
// when given (null leaves them empty).
void conn_ev_peer(tesk_event *ev, const uint8_t key[32], const char *name, const tesk_rv_endpoint *ep);

void conn_log(conn_base *b, const char *format, ...) __attribute__((format(printf, 2, 3)));
void conn_send(conn_base *b, const tesk_rv_endpoint *to, const uint8_t *data, size_t len);
void conn_send_rv(conn_base *b, const tesk_rv_endpoint *to, const tesk_rv_msg *msg, const uint8_t key[32]);
void conn_send_server(conn_base *b, int index, const tesk_rv_msg *msg);
int conn_server_index(const conn_base *b, const tesk_rv_endpoint *ep);
const char *conn_server_str(const conn_base *b, int index, char *buf, size_t size);
const char *conn_addr_str(const tesk_rv_endpoint *ep, char *buf, size_t size);
uint32_t conn_server_resolved(conn_base *b, const char *host, uint16_t port, const tesk_rv_endpoint *ep);

uint64_t conn_wall_us();
// Strictly increasing across every object of the process (lock-free).
uint64_t conn_hs_timestamp();
void conn_blake2b16(uint8_t out[16], const void *data, size_t len);

size_t conn_make_probe(uint8_t out[20], int type, int flags, uint32_t sequence, uint64_t time);
size_t conn_make_rekey(uint8_t out[12], int type, uint32_t session);

inline bool conn_ep_empty(const tesk_rv_endpoint *ep) { return !ep || ep->family == 0; }

// A token bucket: rate per second, burst n; starts full.
struct conn_bucket {
  uint64_t last;
  uint64_t tokens;  // scaled by 10^6
};
void conn_bucket_init(conn_bucket *bucket, uint32_t burst, uint64_t now);
bool conn_bucket_take(conn_bucket *bucket, uint32_t rate, uint32_t burst, uint64_t now);

// The lock every public call takes.
using conn_guard = std::lock_guard<std::mutex>;
