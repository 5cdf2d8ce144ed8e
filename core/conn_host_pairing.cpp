// The host's pairing and approval steps. They are not built yet: pairing
// messages are dropped, and a device asking for approval is treated as
// unknown.
#include "conn_host_internal.h"

void host_pairing_init(tesk_host *, const char *, uint64_t) {}

uint64_t host_pairing_work(tesk_host *, uint64_t, uint64_t wake) { return wake; }

int host_approval_hello(tesk_host *, const uint8_t *, const char *, const tesk_rv_endpoint *, uint64_t) {
  return -1;
}

int host_on_pairing(tesk_host *, const uint8_t *, size_t, const tesk_rv_endpoint *, uint64_t) { return 0; }
