/*
 * Saves, loads and edits the list of paired viewers as text: a header line, then one line per
 * entry with the hex key, the pairing time in decimal, the cleaned name and, for custom entries, a
 * tab-separated custom=1 flag. Loading reads each non-empty line with the shared list helpers. Any
 * bad line, or more than TESK_MAX_PAIRED entries, fails the whole load. Adding a key that is
 * already present returns its index and refreshes the name only if the entry is not custom. Find,
 * rename, announced names and removal go to the shared list operations.
 */
#include <cstring>

#include "list_ops.h"
#include "list_text.h"
#include "tesk/base.h"
#include "tesk/lists.h"

namespace {
constexpr char kHeader[] = "zavizuviru-clients-v1";

// The fields are the key, the decimal pairing time, then the rest of the line as the name with its
// flags split off. The name is copied into a NUL-terminated buffer before it is cleaned.
bool parse_client_line(const char *line, size_t n, tesk_client_entry *e) {
  tesk_list::Fields f{line, line + n};
  const char *s, *name;
  size_t len, name_len;
  if (!tesk_list::next_field(&f, &s, &len) || !tesk_list::read_key(s, len, e->key)) return false;
  if (!tesk_list::next_field(&f, &s, &len)) return false;
  e->paired = tesk_list::read_decimal(s, len);
  if (!tesk_list::split_flags(&f, &name, &name_len, &e->custom)) return false;
  char raw[tesk_list::kLineMax + 1];
  memcpy(raw, name, name_len);
  raw[name_len] = '\0';
  conn_clean_name(e->name, raw);
  return true;
}
}  // namespace

size_t tesk_client_list_save(const tesk_client_list *list, char *buf, size_t cap) {
  if (!buf || !tesk_list::count_ok(list)) return 0;
  tesk_list::TextBuilder b{buf, cap};
  tesk_list::sb_printf(&b, "%s\n", kHeader);
  for (int i = 0; i < list->count; ++i) {
    const tesk_client_entry &e = list->entries[i];
    char hex[65], name[TESK_NAME_SIZE];
    tesk_hex_encode(hex, e.key, 32);
    tesk_list::clean_field(name, e.name);  // a record filled by hand cannot break the format
    tesk_list::sb_printf(&b, "%s %llu %s%s\n", hex, static_cast<unsigned long long>(e.paired), name,
                         e.custom ? "\tcustom=1" : "");
  }
  // When the text does not fit in cap, the result is 0, never a truncated list.
  return b.overflow ? 0 : b.len;
}

int tesk_client_list_load(tesk_client_list *out, const char *text, size_t len) {
  if (!out) return -1;
  // out is zeroed before text is checked, so a failed load leaves out either empty or holding only
  // the entries read before the bad line.
  memset(out, 0, sizeof *out);
  if (!text) return -1;
  tesk_list::LineReader r{text, len};
  char line[tesk_list::kLineMax + 1];
  size_t n;
  if (!tesk_list::next_line(&r, line, &n) || strcmp(line, kHeader) != 0) return -1;
  while (tesk_list::next_line(&r, line, &n)) {
    if (n == 0) continue;
    // A line past TESK_MAX_PAIRED entries fails the whole load rather than being dropped.
    if (out->count == TESK_MAX_PAIRED) return -1;
    tesk_client_entry e = {};
    if (!parse_client_line(line, n, &e)) return -1;
    out->entries[out->count++] = e;
  }
  return 0;
}

int tesk_client_list_find(const tesk_client_list *list, const uint8_t key[32]) { return tesk_list::find(list, key); }

int tesk_client_list_add(tesk_client_list *list, const uint8_t key[32], const char *name) {
  if (!tesk_list::count_ok(list) || !key) return -1;
  int i = tesk_list::find(list, key);
  if (i >= 0) {
    // For a duplicate key the existing index is returned, and the name is replaced only on entries
    // not marked custom.
    if (!list->entries[i].custom) conn_clean_name(list->entries[i].name, name);
    return i;
  }
  if (list->count == TESK_MAX_PAIRED) return -1;
  tesk_client_entry &e = list->entries[list->count];
  memset(&e, 0, sizeof e);
  memcpy(e.key, key, 32);
  conn_clean_name(e.name, name);
  // A new entry records the current wall time, in whole seconds, as its pairing time.
  e.paired = tesk_unix_time();
  return list->count++;
}

int tesk_client_list_rename(tesk_client_list *list, const uint8_t key[32], const char *name) {
  return tesk_list::rename(list, key, name);
}

int tesk_client_list_set_announced_name(tesk_client_list *list, const uint8_t key[32], const char *name) {
  return tesk_list::set_announced(list, key, name);
}

int tesk_client_list_remove(tesk_client_list *list, const uint8_t key[32]) { return tesk_list::remove(list, key); }
