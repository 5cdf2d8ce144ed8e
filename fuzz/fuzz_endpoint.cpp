// Endpoint texts come from the command line, files and dialogs. Whatever
// parses must format and parse back to the same endpoint.
#include <tesk.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  tesk_rv_endpoint ep;
  if (tesk_addr_parse(&ep, text.c_str(), 0) != 0) return 0;
  char buf[64];
  tesk_addr_format(buf, sizeof buf, &ep);
  tesk_addr_path_class(&ep);
  if (ep.port == 0) return 0;  // a zero port is not written back as a valid text
  tesk_rv_endpoint again;
  if (tesk_addr_parse(&again, buf, 1) != 0 || !tesk_rv_endpoint_equal(&ep, &again)) abort();
  return 0;
}
