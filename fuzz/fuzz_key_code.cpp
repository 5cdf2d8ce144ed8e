// Typed key codes and hex text come from people and files.
#include <tesk.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  uint8_t out[64];
  (void)tesk_key_code_parse(out, text.c_str());
  (void)tesk_hex_decode(out, size / 2 < sizeof out ? size / 2 : sizeof out, text.c_str());
  return 0;
}
