// Which addresses a connection or pairing attempt tries: a paired host's
// endpoints, a discovered host's address and what the user typed.
#pragma once

#include "session/discovery/lan_search.h"
#include "session/link/candidate.h"

#include <tesk.h>

#include <cstdint>
#include <string>
#include <vector>

struct CandidatePlan {
  std::vector<Candidate> candidates;  // in the order added; no two with the same family, port and address
  std::vector<std::string> names;     // "name:port", resolved by the connection or pairing code
};

// Adds one endpoint (class 1 LAN, 2 Direct, 5 Web). Endpoints without a family
// or with port 0 are ignored; a duplicate is not added, but a LAN request for a
// LAN-rated address makes the existing entry LAN. A LAN request for an address
// the library does not rate LAN is stored as Direct.
void plan_add(CandidatePlan *plan, const tesk_rv_endpoint &endpoint, int path_class);

// The discovered host (class 1), the paired host's LAN endpoint (1), the typed
// text (a literal address with its own class, else a host name), the paired
// host's Direct endpoint (2). Any source may be absent (null, empty text).
CandidatePlan build_candidates(const tesk_known_host *known, const DiscoveredHost *found,
                               const std::string &typed, uint16_t default_port);
