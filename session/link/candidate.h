// An endpoint to try for a host, with the class the connection library gives it.
#pragma once

#include <tesk.h>

#include <cstdint>

// Built by the dialogs and the client role driver; used by ConnLink and PairJob.
struct Candidate {
  tesk_rv_endpoint endpoint{};
  // 0 lets the library classify the address, 1 LAN, 2 internet (Direct); a typed
  // web pseudo-endpoint keeps 5. Passed unchanged to tesk_client_add_candidate.
  int32_t cls = 0;
};
