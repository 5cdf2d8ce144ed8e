// Relay links are pasted by people and read from files. Whatever parses must
// format and parse back to the same server.
#include <tesk.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  tesk_relay_server s;
  if (tesk_relay_link_parse(&s, text.c_str()) != 0) return 0;
  char link[TESK_RELAY_LINK_MAX + 1];
  size_t n = tesk_relay_link_format(link, sizeof link, &s);
  if (n == 0) abort();
  tesk_relay_server back;
  if (tesk_relay_link_parse(&back, link) != 0 || back.port != s.port || strcmp(back.host, s.host) != 0 ||
      back.key_len != s.key_len || memcmp(back.key, s.key, s.key_len) != 0)
    abort();
  char name[300];
  tesk_relay_server_name(name, sizeof name, &s);
  return 0;
}
