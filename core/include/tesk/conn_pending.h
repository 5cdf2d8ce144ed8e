// TEMPORARY: declarations of records other branches are building (relay list,
// device lists, display names, access passes). Removed when they land.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tesk/endpoint.h"
#include "tesk/relay_config.h"

struct tesk_client_entry {
  uint8_t key[32];
  char name[64];
  uint64_t paired;
  uint8_t custom;
};

struct tesk_client_list {
  int32_t count;
  tesk_client_entry entries[32];
};

void conn_clean_name(char out[64], const char *name);

struct tesk_pass {
  uint8_t company_key_id[16];
  uint8_t reserved[16];
  uint8_t device_key[32];
  uint64_t not_before;
  uint64_t not_after;
  char name[65];
  char contact[65];
  char note[97];
};

int tesk_pass_decode(const uint8_t *pass, size_t len, tesk_pass *out);
int tesk_pass_verify(const uint8_t *pass, size_t len, const uint8_t (*keys)[32], int count,
                     const uint8_t device_key[32], uint64_t now, tesk_pass *out);
