// The identity text, the paired-device lists with their texts, display names
// and device links. Pure operations on caller-owned records and buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tesk/endpoint.h"
#include "tesk/keys.h"
#include "tesk/relay_config.h"

constexpr int TESK_MAX_PAIRED = 32;
constexpr size_t TESK_NAME_SIZE = 64;  // at most 63 bytes of UTF-8 and a NUL

// Identity: the 32-byte secret as 64 lowercase hex digits.
int tesk_identity_generate(tesk_keypair *out, char hex[65]);  // 0, or -1 (random source failed)
[[nodiscard]] int tesk_identity_load(tesk_keypair *out, const char *hex);   // 0, or -1

// A host's authorized devices ("zavizuviru-clients-v1").
struct tesk_client_entry {
  uint8_t key[32];
  char name[TESK_NAME_SIZE];
  uint64_t paired;  // Unix seconds
  uint8_t custom;   // the host's user named it
};
struct tesk_client_list {
  int32_t count;
  tesk_client_entry entries[TESK_MAX_PAIRED];
};

// A viewer's paired hosts ("zavizuviru-hosts-v1").
struct tesk_known_host {
  uint8_t key[32];
  char name[TESK_NAME_SIZE];
  uint32_t lan_id;          // 0 = none
  tesk_rv_endpoint lan;     // empty = none
  tesk_rv_endpoint direct;  // empty = none
  uint64_t added;           // Unix seconds
  uint64_t last_connected;  // 0 = never
  uint8_t custom;           // the user renamed it
};
struct tesk_host_list {
  int32_t count;
  tesk_known_host entries[TESK_MAX_PAIRED];
};

// Text length, or 0 when it does not fit (the buffer then holds a cut text).
size_t tesk_client_list_save(const tesk_client_list *list, char *buf, size_t cap);
// 0, or -1 (the list may hold the entries before the bad line; treat it as absent).
[[nodiscard]] int tesk_client_list_load(tesk_client_list *out, const char *text, size_t len);
int tesk_client_list_find(const tesk_client_list *list, const uint8_t key[32]);
int tesk_client_list_add(tesk_client_list *list, const uint8_t key[32], const char *name);
int tesk_client_list_rename(tesk_client_list *list, const uint8_t key[32], const char *name);
// 1 changed, 0 unchanged, -1 not found.
int tesk_client_list_set_announced_name(tesk_client_list *list, const uint8_t key[32], const char *name);
int tesk_client_list_remove(tesk_client_list *list, const uint8_t key[32]);

size_t tesk_host_list_save(const tesk_host_list *list, char *buf, size_t cap);
[[nodiscard]] int tesk_host_list_load(tesk_host_list *out, const char *text, size_t len);
int tesk_host_list_find(const tesk_host_list *list, const uint8_t key[32]);
int tesk_host_list_find_lan_id(const tesk_host_list *list, uint32_t lan_id);
int tesk_host_list_put(tesk_host_list *list, const tesk_known_host *host);
int tesk_host_list_rename(tesk_host_list *list, const uint8_t key[32], const char *name);
int tesk_host_list_set_announced_name(tesk_host_list *list, const uint8_t key[32], const char *name);
int tesk_host_list_remove(tesk_host_list *list, const uint8_t key[32]);

// Display names from peers, people and files: control characters (C0, DEL, C1)
// and bidirectional embedding, override and isolate characters become spaces;
// cut to 63 bytes without splitting a UTF-8 character. A null source gives "".
void conn_clean_name(char out[TESK_NAME_SIZE], const char *src);
// A user's rename: a non-empty name is stored cleaned and marked custom; an
// empty or null one clears the mark and keeps the name.
void conn_name_rename(char name[TESK_NAME_SIZE], uint8_t *custom, const char *new_name);
// A name the peer announces replaces a name the user did not give: 1 changed, 0 not.
int conn_name_announced(char name[TESK_NAME_SIZE], uint8_t custom, const char *announced);

// Device ids and links ("zavizuviru://device/ABCD-EFGH?relay=...").
struct tesk_device_link {
  char id[10];  // canonical key code and a NUL
  int32_t has_relay;
  tesk_relay_server relay;
};
int tesk_device_id_normalize(char out[10], const char *text);  // 0, or -1
[[nodiscard]] int tesk_device_link_parse(tesk_device_link *out, const char *text);
size_t tesk_device_link_format(char *out, size_t cap, const char *id, const tesk_relay_server *relay);
