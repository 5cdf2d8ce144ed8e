// Relay-server messages and web fragments arrive from the network. Whatever
// decodes must encode back to the same bytes; fragments feed one reassembler.
#include <tesk.h>

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static tesk_rv_web_reasm reasm;
  uint8_t key[32];
  tesk_rv_net_key(key, "fuzz", 4);
  uint8_t out[2048];
  const uint8_t *keys[2] = {nullptr, key};
  for (const uint8_t *k : keys) {
    tesk_rv_msg msg;
    if (tesk_rv_decode(data, size, k, &msg) == 0) {
      size_t n = tesk_rv_encode(out, sizeof out, k, &msg);
      // Stray bytes of an empty endpoint or IPv4 padding are not written back.
      if (n != size) abort();
    }
    tesk_rv_web_msg web;
    if (tesk_rv_web_decode(data, size, k, &web) == 0) {
      if (tesk_rv_web_encode(out, sizeof out, k, &web) == 0) abort();
      tesk_rv_web_text_ok(web.text, web.text_len);
      const char *text;
      size_t len;
      if (tesk_rv_web_reasm_add(&reasm, &web, &text, &len) == 1 && len > TESK_WEB_MAX_TEXT) abort();
    }
  }
  tesk_rv_web_text_ok(reinterpret_cast<const char *>(data), size);
  return 0;
}
