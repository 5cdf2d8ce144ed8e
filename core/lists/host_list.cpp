// The viewer's paired-host list and its stored text.
#include <cstring>

#include "core/lists/list_ops.h"
#include "core/lists/list_text.h"
#include "tesk/base.h"
#include "tesk/lists.h"

namespace {
// save writes this as the first line, and load requires it exactly.
constexpr char kHeader[] = "zavizuviru-hosts-v1";

// The fields are: key, lan_id in hex, lan endpoint, direct endpoint ("-" for none), added,
// last_connected, then the name. read_hex stops at the first non-hex character, so a bad lan_id
// keeps its prefix.
bool parse_host_line(const char *line, size_t n, tesk_known_host *e) {
  tesk_list::Fields f{line, line + n};
  const char *s;
  size_t len;
  if (!tesk_list::next_field(&f, &s, &len) || !tesk_list::read_key(s, len, e->key)) return false;
  if (!tesk_list::next_field(&f, &s, &len)) return false;
  e->lan_id = tesk_list::read_hex(s, len);
  if (!tesk_list::next_field(&f, &s, &len) || !tesk_list::read_endpoint(s, len, &e->lan)) return false;
  if (!tesk_list::next_field(&f, &s, &len) || !tesk_list::read_endpoint(s, len, &e->direct)) return false;
  if (!tesk_list::next_field(&f, &s, &len)) return false;
  e->added = tesk_list::read_decimal(s, len);
  if (!tesk_list::next_field(&f, &s, &len)) return false;
  e->last_connected = tesk_list::read_decimal(s, len);
  return tesk_list::read_name(&f, e->name, &e->custom);
}
}  // namespace

// "%08x" pads lan_id to eight hex digits, and endpoints go through endpoint_text so they read
// back. Returns 0 on overflow.
size_t tesk_host_list_save(const tesk_host_list *list, char *buf, size_t cap) {
  return tesk_list::save_text(list, buf, cap, kHeader, [](tesk_list::TextBuilder *b, const tesk_known_host &e) {
    char hex[65], name[TESK_NAME_SIZE], lan[64], direct[64];
    tesk_hex_encode(hex, e.key, 32);
    tesk_list::clean_field(name, e.name);
    tesk_list::endpoint_text(lan, e.lan);
    tesk_list::endpoint_text(direct, e.direct);
    tesk_list::sb_printf(b, "%s %08x %s %s %llu %llu %s%s\n", hex, unsigned(e.lan_id), lan, direct,
                         static_cast<unsigned long long>(e.added), static_cast<unsigned long long>(e.last_connected),
                         name, e.custom ? "\tcustom=1" : "");
  });
}

int tesk_host_list_load(tesk_host_list *out, const char *text, size_t len) {
  return tesk_list::load_text(out, text, len, kHeader, parse_host_line);
}

int tesk_host_list_find(const tesk_host_list *list, const uint8_t key[32]) { return tesk_list::find(list, key); }

// lan_id 0 never matches. The first matching entry is returned.
int tesk_host_list_find_lan_id(const tesk_host_list *list, uint32_t lan_id) {
  if (!tesk_list::count_ok(list) || lan_id == 0) return -1;
  for (int i = 0; i < list->count; ++i)
    if (list->entries[i].lan_id == lan_id) return i;
  return -1;
}

// Inserts or updates by key. A new slot is zeroed and counted before it is filled. Returns -1 for
// a bad list or host, or when the list is full.
int tesk_host_list_put(tesk_host_list *list, const tesk_known_host *host) {
  if (!tesk_list::count_ok(list) || !host) return -1;
  int i = tesk_list::find(list, host->key);
  if (i < 0) {
    if (list->count == TESK_MAX_PAIRED) return -1;
    i = list->count++;
    memset(&list->entries[i], 0, sizeof list->entries[i]);
  }
  tesk_known_host &stored = list->entries[i];
  // Works on a copy, so the caller's record is not changed when the name is cleaned.
  tesk_known_host next = *host;
  tesk_list::clean_field(next.name, host->name);
  // If host->custom is set, the host record's name replaces the stored custom name.
  if (stored.custom && !host->custom) {
    // The user's own name outlives what the host record brings.
    memcpy(next.name, stored.name, sizeof next.name);
    next.custom = 1;
  }
  // added comes from host, so an update with added 0 is stamped with the current time rather than
  // keeping the stored value.
  if (next.added == 0) next.added = tesk_unix_time();
  // The whole record is replaced, including endpoints, lan_id and last_connected.
  stored = next;
  return i;
}

int tesk_host_list_rename(tesk_host_list *list, const uint8_t key[32], const char *name) {
  return tesk_list::rename(list, key, name);
}

int tesk_host_list_set_announced_name(tesk_host_list *list, const uint8_t key[32], const char *name) {
  return tesk_list::set_announced(list, key, name);
}

int tesk_host_list_remove(tesk_host_list *list, const uint8_t key[32]) { return tesk_list::remove(list, key); }
