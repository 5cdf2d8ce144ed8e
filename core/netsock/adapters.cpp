// The system's adapter enumerator: IPv4 addresses from getifaddrs, Wi-Fi told
// apart by the kernel's /sys/class/net/<name>/wireless folder.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "core/netsock/adapters.h"

namespace {

bool is_wireless(const char *name) {
  // Interface names never hold '/', but a name from the kernel is still checked
  // before it becomes part of a path.
  if (!name || !*name || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  char path[128];
  int n = snprintf(path, sizeof path, "/sys/class/net/%s/wireless", name);
  if (n < 0 || size_t(n) >= sizeof path) return false;
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int tesk_net_system_adapters(tesk_net_adapter_addr *out, int max) {
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  int count = 0;
  for (ifaddrs *it = list; it && count < max; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    tesk_net_adapter_addr &a = out[count++];
    memset(&a, 0, sizeof a);
    snprintf(a.name, sizeof a.name, "%s", it->ifa_name ? it->ifa_name : "");
    a.up = (it->ifa_flags & IFF_UP) && (it->ifa_flags & IFF_RUNNING);
    a.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    a.wireless = is_wireless(it->ifa_name);
    sockaddr_in in;
    memcpy(&in, it->ifa_addr, sizeof in);
    memcpy(a.addr, &in.sin_addr, 4);
    if (it->ifa_netmask && it->ifa_netmask->sa_family == AF_INET) {
      memcpy(&in, it->ifa_netmask, sizeof in);
      a.mask = ntohl(in.sin_addr.s_addr);
    }
  }
  freeifaddrs(list);
  return count;
}
