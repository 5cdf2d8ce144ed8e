// Handshake messages and sealed packets arrive from anyone on the network.
#include <tesk.h>

#include <cstring>

#include "fuzz_input.h"

// The same bytes go to every reader in turn: first as a host's incoming message, then as a
// viewer's answer, then as a reject and finally as a sealed packet. Return codes are dropped,
// except where the viewer's state is checked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Both pairs come from fixed fills. The host public key the viewer starts toward therefore
  // belongs to the pair the host readers use.
  static const tesk_keypair host = zz_fuzz::key_from(0x22), viewer = zz_fuzz::key_from(0x11);

  tesk_hs_state st;
  uint8_t key[32], pass[TESK_HS_PASS_MAX];
  size_t pass_len = 0;
  uint64_t ts = 0;
  tesk_hs_info info;
  (void)tesk_hs_host_read(&st, &host, data, size, key, &ts);
  (void)tesk_hs_host_read2(&st, &host, data, size, key, &info);
  (void)tesk_hs_host_read_pass(&st, &host, data, size, key, &ts, pass, &pass_len);

  // A viewer waiting for its answer: forged answers must leave the state intact.
  uint8_t hello[TESK_HS_INIT_SIZE];
  size_t hello_len = 0;
  if (tesk_hs_client_start(&st, &viewer, host.public_key, 1, hello, sizeof hello, &hello_len) == 0) {
    // A byte copy of the state after a successful start, so a failing finish2 can be checked to
    // have changed nothing.
    tesk_hs_state before = st;
    tesk_session session;
    int rc = tesk_hs_client_finish2(&st, data, size, &session, &info);
    if (rc != 0 && memcmp(&before, &st, sizeof st) != 0) __builtin_trap();
    (void)tesk_hs_client_finish(&st, data, size, &session);
  }

  uint8_t reason = 0;
  (void)tesk_hs_decode_reject(data, size, &reason);

  // Session id 1 with every other field zeroed; tesk_open reads the input as a sealed packet for
  // it.
  tesk_session s{};
  s.id = 1;
  uint8_t out[2048];
  size_t n = 0;
  (void)tesk_open(&s, data, size, out, sizeof out, &n);
  return 0;
}
