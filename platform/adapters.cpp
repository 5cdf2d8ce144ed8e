#include "platform/adapters.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <fstream>

namespace platform {

void classify_link(const std::string &sysfs_net, const std::string &name, bool *ethernet, bool *wifi) {
  const std::string dir = sysfs_net + "/" + name;
  struct stat st;
  // Wireless drivers expose either folder; both are type 1 (Ethernet) otherwise.
  *wifi = stat((dir + "/wireless").c_str(), &st) == 0 || stat((dir + "/phy80211").c_str(), &st) == 0;
  int type = -1;
  std::ifstream in(dir + "/type");
  if (!(in >> type)) type = -1;
  *ethernet = !*wifi && type == ARPHRD_ETHER;
}

bool list_ipv4_adapters(std::vector<Ipv4Adapter> *out) {
  if (!out) return false;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  std::vector<Ipv4Adapter> found;
  for (ifaddrs *a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
    Ipv4Adapter e;
    e.name = a->ifa_name;
    if (auto colon = e.name.find(':'); colon != std::string::npos) e.name.resize(colon);  // "eth0:1"
    e.address = reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr;
    if (a->ifa_netmask && a->ifa_netmask->sa_family == AF_INET)
      e.mask = reinterpret_cast<const sockaddr_in *>(a->ifa_netmask)->sin_addr.s_addr;
    e.up = (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING);
    e.loopback = a->ifa_flags & IFF_LOOPBACK;
    if (e.name.find('/') == std::string::npos && e.name != "." && e.name != "..")
      classify_link("/sys/class/net", e.name, &e.ethernet, &e.wifi);
    found.push_back(std::move(e));
  }
  freeifaddrs(list);
  *out = std::move(found);
  return true;
}

}  // namespace platform
