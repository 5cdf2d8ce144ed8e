// Who and where a host on this computer is, and setting the computer up for
// it: the LAN host id, the computer name, autostart at login, the firewall
// rule, and the active IPv4 adapters ranked wired first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {
struct Ipv4Adapter;
}

namespace sysinfo {

// The LAN host id kept as "host_id" in the store: never 0. Machine scope:
// throws std::runtime_error "machine host id malformed" or "machine host id
// persistence failed". Per user a bad or missing file gives a new id.
uint32_t load_or_create_host_id();

// The computer's host name up to its first dot, in UTF-8, at most 63 bytes
// and never empty.
std::string computer_name_utf8();

// Autostart at login for this program (an XDG autostart entry).
bool autostart_enabled();
bool set_autostart(bool on);

// Lets inbound UDP traffic reach the port through the active firewall
// manager. Blocks up to 15 s; true when no manager is active.
bool add_firewall_rule(uint16_t port);

struct Ipv4Interface {
  uint32_t address = 0;  // network byte order
  uint32_t mask = 0;     // network byte order
  bool ethernet = false;
};
std::vector<Ipv4Interface> local_ipv4_interfaces();

// "<dotted address> (<adapter name>)", wired adapters first, then Wi-Fi, then
// the rest, each group in the system's order.
std::vector<std::string> lan_ipv4_addresses();

// The pieces above, open to tests.

// One IPv4 address of an up, non-loopback adapter (link-local left out).
struct AdapterAddr {
  uint32_t address = 0;  // network byte order
  uint32_t mask = 0;     // network byte order
  std::u16string name;
  bool ethernet = false;
  bool wifi = false;
};
std::vector<AdapterAddr> adapter_listing(const std::vector<platform::Ipv4Adapter> &adapters);
std::vector<std::string> lan_address_texts(const std::vector<AdapterAddr> &listing);

// Digits only, then what the scope lets follow them: any run of "\n" and "\r"
// (machine), or of "\n", "\r" and " " (per user). 1..0xFFFFFFFF, else 0.
uint32_t parse_host_id(const std::string &text, bool per_user);

// A raw host name made into the computer name: cut at the first dot, made
// UTF-8, cut to 63 bytes at a character boundary, "Linux PC" when empty.
std::string computer_name_from(const std::string &host_name);

// Autostart for a given program path, and the entry's location.
bool autostart_enabled_for(const std::string &program);
bool set_autostart_for(const std::string &program, bool on);
std::string autostart_entry_path();

}  // namespace sysinfo
