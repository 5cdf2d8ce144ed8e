// The host's access requests of pass holders. Not built yet: ACCESS packets
// are dropped, so a pass holder's session is never allowed.
#include "conn_host_internal.h"

uint64_t host_access_work(tesk_host *, uint64_t, uint64_t wake) { return wake; }

int host_on_access(tesk_host *, int, const uint8_t *, size_t, const tesk_rv_endpoint *, uint64_t) { return 0; }

void host_access_session_freed(tesk_host *, int) {}

void host_grant_recheck(tesk_host *, int) {}
