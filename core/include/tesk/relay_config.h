// Relay servers, relay links ("zavizuviru-relay://host:port#key") and the relay
// list with its stored text. The records hold network keys: temporary copies
// are wiped, failed loads wipe the whole list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tesk/endpoint.h"

constexpr uint16_t TESK_DEFAULT_RELAY_PORT = 9877;
constexpr int TESK_MAX_RELAYS = 8;
constexpr size_t TESK_RELAY_KEY_MAX = 128;
constexpr size_t TESK_RELAY_LINK_MAX = 671;  // characters, without the NUL

struct tesk_relay_server {
  char host[254];  // name or address, IPv6 without brackets, NUL-terminated
  uint16_t port;
  uint64_t key_len;  // 1..128
  uint8_t key[TESK_RELAY_KEY_MAX];  // the network key text as the link carries it, decoded
  tesk_rv_endpoint endpoint;        // literal addresses at once; names once resolved
};

struct tesk_relay_config {
  int32_t count;
  tesk_relay_server servers[TESK_MAX_RELAYS];
};

// Validates and stores host, port (0: 9877) and key; out is replaced whole on success. 0, or -1.
int tesk_relay_server_set(tesk_relay_server *out, const char *host, uint16_t port, const uint8_t *key,
                          size_t key_len);
// 0, or -1; out is written only on success.
[[nodiscard]] int tesk_relay_link_parse(tesk_relay_server *out, const char *text);
// Characters written (NUL excluded), or 0.
size_t tesk_relay_link_format(char *out, size_t cap, const tesk_relay_server *server);
// "host:port" ("[v6]:port"), cut to cap; the characters written.
size_t tesk_relay_server_name(char *out, size_t cap, const tesk_relay_server *server);
// 1 when the ports agree and the hosts agree ignoring ASCII case.
int tesk_relay_server_same(const tesk_relay_server *a, const tesk_relay_server *b);

// Index of the new or replaced entry, or -1 (invalid record, or 8 others stored).
int tesk_relay_config_add(tesk_relay_config *cfg, const tesk_relay_server *server);
int tesk_relay_config_add_link(tesk_relay_config *cfg, const char *link);
int tesk_relay_config_remove(tesk_relay_config *cfg, int index);
// The "zavizuviru-relays-v1" text: its length, or 0 with buf wiped.
size_t tesk_relay_config_save(const tesk_relay_config *cfg, char *buf, size_t cap);
// 0, or -1 with the list wiped: one bad line or a ninth server refuses it all.
[[nodiscard]] int tesk_relay_config_load(tesk_relay_config *out, const char *text, size_t len);
// state: 0 nothing stored (the built-in default relay), 1 a stored text, else -1.
[[nodiscard]] int tesk_relay_config_load_stored(tesk_relay_config *out, const char *text, size_t len, int state);
