// Pairing messages arrive from anyone who can reach a host in pairing mode.
// The input is split into two messages, fed to a host and to a viewer.
#include <tesk.h>

#include <cstring>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const tesk_keypair host_key = zz_fuzz::key_from(0x22), viewer_key = zz_fuzz::key_from(0x11);
  if (size < 1) return 0;
  size_t cut = data[0] < size - 1 ? data[0] : size - 1;
  const uint8_t *first = data + 1, *second = data + 1 + cut;
  size_t first_len = cut, second_len = size - 1 - cut;

  uint8_t out[256];
  size_t out_len = 0;
  tesk_pair_ctx host;
  tesk_pair_host_init(&host, &host_key, "host", "123456", 3);
  (void)tesk_pair_handle(&host, first, first_len, out, sizeof out, &out_len);
  (void)tesk_pair_handle(&host, second, second_len, out, sizeof out, &out_len);
  tesk_pair_wipe(&host);

  tesk_pair_ctx viewer;
  if (tesk_pair_client_start(&viewer, &viewer_key, "viewer", "123456", out, sizeof out, &out_len) == 0) {
    (void)tesk_pair_handle(&viewer, first, first_len, out, sizeof out, &out_len);
    (void)tesk_pair_handle(&viewer, second, second_len, out, sizeof out, &out_len);
  }
  tesk_pair_wipe(&viewer);
  return 0;
}
