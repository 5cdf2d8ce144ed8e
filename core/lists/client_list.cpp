// The host's authorized-device list and its stored text.
#include <cstring>

#include "core/lists/list_ops.h"
#include "core/lists/list_text.h"
#include "tesk/base.h"
#include "tesk/lists.h"

namespace {
// save writes this as the first line, and load requires it exactly.
constexpr char kHeader[] = "zavizuviru-clients-v1";

// The line is a 64-hex-digit key, the decimal pairing time, one space, then the name with an
// optional tab and flags. read_decimal stops at the first non-digit, so a malformed time keeps its
// digit prefix instead of failing the line.
bool parse_client_line(const char *line, size_t n, tesk_client_entry *e) {
  tesk_list::Fields f{line, line + n};
  const char *s;
  size_t len;
  if (!tesk_list::next_field(&f, &s, &len) || !tesk_list::read_key(s, len, e->key)) return false;
  if (!tesk_list::next_field(&f, &s, &len)) return false;
  e->paired = tesk_list::read_decimal(s, len);
  return tesk_list::read_name(&f, e->name, &e->custom);
}
}  // namespace

// Returns 0 when the whole text does not fit in cap.
size_t tesk_client_list_save(const tesk_client_list *list, char *buf, size_t cap) {
  return tesk_list::save_text(list, buf, cap, kHeader, [](tesk_list::TextBuilder *b, const tesk_client_entry &e) {
    char hex[65], name[TESK_NAME_SIZE];
    tesk_hex_encode(hex, e.key, 32);
    tesk_list::clean_field(name, e.name);  // a record filled by hand cannot break the format
    tesk_list::sb_printf(b, "%s %llu %s%s\n", hex, static_cast<unsigned long long>(e.paired), name,
                         e.custom ? "\tcustom=1" : "");
  });
}

int tesk_client_list_load(tesk_client_list *out, const char *text, size_t len) {
  return tesk_list::load_text(out, text, len, kHeader, parse_client_line);
}

int tesk_client_list_find(const tesk_client_list *list, const uint8_t key[32]) { return tesk_list::find(list, key); }

// For a known key, the index is returned and the name refreshed unless the user set a custom one;
// the pairing time is kept. A new key is appended with the current time. Returns -1 for a bad list
// or key, or when the list is full.
int tesk_client_list_add(tesk_client_list *list, const uint8_t key[32], const char *name) {
  if (!tesk_list::count_ok(list) || !key) return -1;
  int i = tesk_list::find(list, key);
  if (i >= 0) {
    if (!list->entries[i].custom) conn_clean_name(list->entries[i].name, name);
    return i;
  }
  if (list->count == TESK_MAX_PAIRED) return -1;
  tesk_client_entry &e = list->entries[list->count];
  memset(&e, 0, sizeof e);
  memcpy(e.key, key, 32);
  conn_clean_name(e.name, name);
  e.paired = tesk_unix_time();
  // Returns the new entry's index, then grows the count.
  return list->count++;
}

int tesk_client_list_rename(tesk_client_list *list, const uint8_t key[32], const char *name) {
  return tesk_list::rename(list, key, name);
}

int tesk_client_list_set_announced_name(tesk_client_list *list, const uint8_t key[32], const char *name) {
  return tesk_list::set_announced(list, key, name);
}

int tesk_client_list_remove(tesk_client_list *list, const uint8_t key[32]) { return tesk_list::remove(list, key); }
