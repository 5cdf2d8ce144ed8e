// The host's registrations, relay allocations, punches and web signalling.
// Not built yet: server messages and punches are dropped.
#include "conn_host_internal.h"

uint64_t host_relay_work(tesk_host *, uint64_t, uint64_t wake) { return wake; }

int host_on_server_msg(tesk_host *, int, const uint8_t *, size_t, const tesk_rv_endpoint *, uint64_t) { return 0; }

int host_on_punch(tesk_host *, const uint8_t *, size_t, const tesk_rv_endpoint *, uint64_t) { return 0; }

bool host_is_allocation_peer(const tesk_host *, const tesk_rv_endpoint *) { return false; }
