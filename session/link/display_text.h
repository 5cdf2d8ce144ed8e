// The texts windows, menus, dialogs and log lines show for path kinds,
// endpoints and addresses found by the LAN search, so one endpoint reads the
// same everywhere. Stateless; any thread.
#pragma once

#include <tesk.h>

#include <cstdint>
#include <string>

// The path kind's name ("LAN", "Direct", "P2P", "Relay", "Web", "-"); a relay
// path with a known relay endpoint (family not 0) adds " via " and its address
// without port.
std::u16string path_label(int kind, const tesk_rv_endpoint *relay);

// "a.b.c.d:port" / "[v6]:port" with the port; "a.b.c.d" / "v6" (no brackets)
// without. An empty endpoint (family 0) or one that cannot be formatted gives "".
std::string addr_string(const tesk_rv_endpoint &endpoint, bool with_port);

// An IPv4 address in host byte order (most significant byte = first octet) as
// dotted decimal.
std::string discovery_ip_string(uint32_t address);
