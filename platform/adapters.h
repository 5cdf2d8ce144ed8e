// This computer's IPv4 addresses, one entry per address, in the order the
// connection library's adapter enumerator lists them (tesk_net_adapters).
// Callers put their own filters on top.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct Ipv4Adapter {
  std::string name;      // interface name ("eth0"), without an alias label
  uint32_t address = 0;  // network byte order
  uint32_t mask = 0;     // network byte order
  bool up = false;       // administratively up with its link running
  bool loopback = false;
  bool ethernet = false;  // an Ethernet-type link that is not wireless
  bool wifi = false;      // a wireless (802.11) link
};

// False when the system list cannot be read.
bool list_ipv4_adapters(std::vector<Ipv4Adapter> *out);

// How sysfs describes an interface; sysfs_net is normally "/sys/class/net".
void classify_link(const std::string &sysfs_net, const std::string &name, bool *ethernet, bool *wifi);

}  // namespace platform
