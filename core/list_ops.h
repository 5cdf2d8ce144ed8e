// Operations shared by both paired-device lists (entries with key, name and
// custom flag). Internal to core/.
#pragma once

#include <cstring>

#include "crypto.h"
#include "tesk/lists.h"

namespace tesk_list {

// Cleans a name field that may lack its NUL (a record filled by hand).
inline void clean_field(char out[TESK_NAME_SIZE], const char field[TESK_NAME_SIZE]) {
  char copy[TESK_NAME_SIZE + 1];
  memcpy(copy, field, TESK_NAME_SIZE);
  copy[TESK_NAME_SIZE] = '\0';
  conn_clean_name(out, copy);
}

template <class List>
bool count_ok(const List *list) {
  return list && list->count >= 0 && list->count <= TESK_MAX_PAIRED;
}

template <class List>
int find(const List *list, const uint8_t key[32]) {
  if (!count_ok(list) || !key) return -1;
  for (int i = 0; i < list->count; ++i)
    if (memcmp(list->entries[i].key, key, 32) == 0) return i;
  return -1;
}

template <class List>
int remove(List *list, const uint8_t key[32]) {
  int i = find(list, key);
  if (i < 0) return -1;
  for (; i + 1 < list->count; ++i) list->entries[i] = list->entries[i + 1];
  --list->count;
  memset(&list->entries[list->count], 0, sizeof list->entries[0]);
  return 0;
}

template <class List>
int rename(List *list, const uint8_t key[32], const char *name) {
  int i = find(list, key);
  if (i < 0) return -1;
  conn_name_rename(list->entries[i].name, &list->entries[i].custom, name);
  return 0;
}

template <class List>
int set_announced(List *list, const uint8_t key[32], const char *name) {
  int i = find(list, key);
  if (i < 0) return -1;
  return conn_name_announced(list->entries[i].name, list->entries[i].custom, name);
}

}  // namespace tesk_list
