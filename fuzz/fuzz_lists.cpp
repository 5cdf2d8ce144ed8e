// The list texts and the relay list come from files. Whatever loads must save
// and load back to the same entries, with clean names.
#include <tesk.h>

#include <cstdlib>
#include <cstring>

namespace {
// Aborts when a name fills all TESK_NAME_SIZE bytes with no terminator, or holds a byte below 0x20
// or DEL.
void check_name(const char *name) {
  size_t n = strnlen(name, TESK_NAME_SIZE);
  if (n == TESK_NAME_SIZE) abort();
  for (size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(name[i]) < 0x20 || name[i] == 0x7F) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  // Static storage keeps the 64 KiB save buffer and the six list objects off the stack of each
  // run.
  static char buf[64 * 1024];
  static tesk_client_list clients, clients2;
  // The same input is tried as each of the three formats. Each block runs only when its load
  // succeeds, and the saved text must load back with the same count.
  if (tesk_client_list_load(&clients, text, size) == 0) {
    for (int i = 0; i < clients.count; ++i) check_name(clients.entries[i].name);
    size_t n = tesk_client_list_save(&clients, buf, sizeof buf);
    if (n == 0 || tesk_client_list_load(&clients2, buf, n) != 0 || clients2.count != clients.count) abort();
    // Names are compared index by index, so saving must keep the entry order.
    for (int i = 0; i < clients.count; ++i)
      if (strcmp(clients.entries[i].name, clients2.entries[i].name) != 0) abort();
  }
  static tesk_host_list hosts, hosts2;
  if (tesk_host_list_load(&hosts, text, size) == 0) {
    for (int i = 0; i < hosts.count; ++i) check_name(hosts.entries[i].name);
    size_t n = tesk_host_list_save(&hosts, buf, sizeof buf);
    if (n == 0 || tesk_host_list_load(&hosts2, buf, n) != 0 || hosts2.count != hosts.count) abort();
    // For hosts, both the lan and direct endpoints of every entry must survive the round trip.
    for (int i = 0; i < hosts.count; ++i)
      if (!tesk_rv_endpoint_equal(&hosts.entries[i].lan, &hosts2.entries[i].lan) ||
          !tesk_rv_endpoint_equal(&hosts.entries[i].direct, &hosts2.entries[i].direct))
        abort();
  }
  static tesk_relay_config relays, relays2;
  // Relay configs are checked by count alone.
  if (tesk_relay_config_load(&relays, text, size) == 0) {
    size_t n = tesk_relay_config_save(&relays, buf, sizeof buf);
    if (n == 0 || tesk_relay_config_load(&relays2, buf, n) != 0 || relays2.count != relays.count) abort();
  }
  return 0;
}
