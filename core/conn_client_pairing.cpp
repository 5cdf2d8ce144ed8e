// The client's pairing, approval and access-request steps. They are not built
// yet: pairing is refused, and the steps below report that they handled
// nothing, so the other client work runs unchanged around them.
#include "conn_client_internal.h"

int tesk_client_pair(tesk_client *, const char *, int) { return -1; }

uint64_t client_pair_work(tesk_client *, uint64_t, uint64_t wake, bool *) { return wake; }

uint64_t client_approval_work(tesk_client *, uint64_t, uint64_t wake, bool *) { return wake; }

int client_on_plain_pairing(tesk_client *, const uint8_t *, size_t, const tesk_rv_endpoint *, uint64_t) { return 0; }

int client_on_access(tesk_client *, client_session *, const uint8_t *, size_t, uint64_t) { return 0; }

void client_on_approval_reject(tesk_client *, int, const tesk_rv_endpoint *, uint64_t) {}

bool client_pair_query_wanted(const tesk_client *) { return false; }

void client_send_pair_query(tesk_client *, int) {}
