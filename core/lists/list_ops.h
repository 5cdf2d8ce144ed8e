// Operations shared by both paired-device lists (entries with key, name and
// custom flag). Internal to core/.
#pragma once

#include <cstring>
#include <type_traits>

#include "core/secure/crypto.h"
#include "core/lists/list_text.h"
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

// The header line, then one line per entry written by write_entry(TextBuilder *, const Entry &).
// Bytes written, or 0 when they do not fit.
template <class List, class WriteEntry>
size_t save_text(const List *list, char *buf, size_t cap, const char *header, WriteEntry write_entry) {
  if (!buf || !count_ok(list)) return 0;
  TextBuilder b{buf, cap};
  sb_printf(&b, "%s\n", header);
  for (int i = 0; i < list->count; ++i) write_entry(&b, list->entries[i]);
  return b.overflow ? 0 : b.len;
}

// Checks the header line, then reads every non-empty line with
// parse_line(line, n, Entry *). out is cleared first; -1 on any bad line or
// when there are more entries than a list holds.
template <class List, class ParseLine>
int load_text(List *out, const char *text, size_t len, const char *header, ParseLine parse_line) {
  if (!out) return -1;
  memset(out, 0, sizeof *out);
  if (!text) return -1;
  LineReader r{text, len};
  char line[kLineMax + 1];
  size_t n;
  if (!next_line(&r, line, &n) || strcmp(line, header) != 0) return -1;
  while (next_line(&r, line, &n)) {
    if (n == 0) continue;
    if (out->count == TESK_MAX_PAIRED) return -1;
    std::remove_reference_t<decltype(out->entries[0])> e = {};
    if (!parse_line(line, n, &e)) return -1;
    out->entries[out->count++] = e;
  }
  return 0;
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
