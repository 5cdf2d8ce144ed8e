// The connect dialog's host list: paired hosts merged with the hosts that
// answered the LAN search, their order and every text a row shows; and the
// shared texts of pairing failures, last-connected times and lockout times.
#pragma once

#include "session/discovery/lan_search.h"

#include <tesk.h>

#include <cstdint>
#include <string>
#include <vector>

// One line of the list. paired rows have a valid known_index; discovered-only
// rows a valid found_index. Indexes refer to the inputs of build_host_rows.
struct HostRow {
  bool paired = false;
  int32_t known_index = -1;
  int32_t found_index = -1;
  std::string name;  // UTF-8, drawn in bold
};

// Paired hosts (matched to a discovered host by LAN id, or without one by the
// IPv4 LAN address), then discovered-only hosts, each group sorted by name with
// ASCII case folded.
std::vector<HostRow> build_host_rows(const tesk_host_list &known, const std::vector<DiscoveredHost> &found);

// Dotted IPv4, with ":port" only when the port is not 9876.
std::u16string found_address(const DiscoveredHost &host);

// "Not paired", "Online · in use", "Online" or "Offline".
std::u16string host_row_status(const HostRow &row, const std::vector<DiscoveredHost> &found);
// The row's second line: address and screen size, key code, last seen or the pairing hint.
std::u16string host_row_detail(const HostRow &row, const tesk_host_list &known,
                               const std::vector<DiscoveredHost> &found, uint64_t now);

// "never connected", "last connected today", "... yesterday", "... N days ago".
std::u16string last_seen_text(uint64_t now, uint64_t last_connected);
// "N minutes" (rounded up) from 90 s, "1 minute" from 60 s, else "N seconds" (0 shows 1).
std::u16string minutes_text(uint32_t seconds);
// The text of a failed pairing (reason and kind as a pairing result reports them).
std::u16string pair_fail_text(int reason, int kind, uint32_t seconds);
