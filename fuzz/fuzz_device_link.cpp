// Device links are pasted by people and opened from other programs. Whatever
// parses must format and parse back to the same id and relay.
#include <tesk.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  tesk_device_link link;
  if (tesk_device_link_parse(&link, text.c_str()) != 0) return 0;
  char buf[2100];
  size_t n = tesk_device_link_format(buf, sizeof buf, link.id, link.has_relay ? &link.relay : nullptr);
  tesk_device_link back;
  if (n == 0 || tesk_device_link_parse(&back, buf) != 0 || strcmp(back.id, link.id) != 0 ||
      back.has_relay != link.has_relay)
    abort();
  if (link.has_relay && (back.relay.key_len != link.relay.key_len || strcmp(back.relay.host, link.relay.host) != 0 ||
                         memcmp(back.relay.key, link.relay.key, link.relay.key_len) != 0))
    abort();
  return 0;
}
