/*
 * Turns the platform's IPv4 adapter list into the LAN view: adapter_listing keeps addresses of up,
 * non-loopback adapters outside the link-local range, and the two public readers build on it, one
 * giving raw interfaces and one ranked texts.
 */
#include <arpa/inet.h>

#include <algorithm>

#include "platform/adapters.h"
#include "system/sysinfo.h"
#include "system/text.h"

namespace sysinfo {
namespace {

bool link_local(uint32_t address_be) { return (ntohl(address_be) & 0xFFFF0000u) == 0xA9FE0000u; }

std::vector<AdapterAddr> system_listing() {
  std::vector<platform::Ipv4Adapter> adapters;
  // A failed listing reads as no adapters.
  if (!platform::list_ipv4_adapters(&adapters)) return {};
  return adapter_listing(adapters);
}

}  // namespace

std::vector<AdapterAddr> adapter_listing(const std::vector<platform::Ipv4Adapter> &adapters) {
  std::vector<AdapterAddr> out;
  for (const auto &a : adapters) {
    if (!a.up || a.loopback || link_local(a.address)) continue;
    out.push_back({a.address, a.mask, to_wide(a.name), a.ethernet, a.wifi});
  }
  return out;
}

std::vector<std::string> lan_address_texts(const std::vector<AdapterAddr> &listing) {
  std::vector<std::pair<int, std::string>> ranked;
  for (const auto &a : listing) {
    char dotted[INET_ADDRSTRLEN] = {};
    in_addr addr{a.address};
    if (!inet_ntop(AF_INET, &addr, dotted, sizeof dotted)) continue;
    // Rank 0 wired, 1 Wi-Fi, 2 other; the stable sort keeps system order within a rank, so Wi-Fi
    // A, wired B, other C, wired D give B, D, A, C.
    ranked.emplace_back(a.ethernet ? 0 : a.wifi ? 1 : 2, std::string(dotted) + " (" + to_utf8(a.name) + ")");
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
  std::vector<std::string> out;
  for (auto &r : ranked) out.push_back(std::move(r.second));
  return out;
}

std::vector<Ipv4Interface> local_ipv4_interfaces() {
  std::vector<Ipv4Interface> out;
  for (const auto &a : system_listing()) out.push_back({a.address, a.mask, a.ethernet});
  return out;
}

std::vector<std::string> lan_ipv4_addresses() { return lan_address_texts(system_listing()); }

}  // namespace sysinfo
