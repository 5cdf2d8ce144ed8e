// The adapter enumerator: IPv4 addresses from getifaddrs (or the installed test
// source), each link classified by what sysfs shows of it.
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/netsock/adapters.h"

namespace {

std::mutex g_source_mutex;
tesk_net_adapter_source g_source = {};

bool exists(const char *dir, const char *entry) {
  char path[512];
  int n = snprintf(path, sizeof path, "%s/%s", dir, entry);
  if (n < 0 || size_t(n) >= sizeof path) return false;
  struct stat st;
  return stat(path, &st) == 0;
}

// The link type number sysfs gives, or -1.
int link_type(const char *dir) {
  char path[512];
  int n = snprintf(path, sizeof path, "%s/type", dir);
  if (n < 0 || size_t(n) >= sizeof path) return -1;
  FILE *f = fopen(path, "r");
  if (!f) return -1;
  int type = -1;
  if (fscanf(f, "%d", &type) != 1) type = -1;
  fclose(f);
  return type;
}

}  // namespace

void tesk_net_classify_link(const char *sysfs_net, const char *name, int *ethernet, int *wireless) {
  int eth = 0, wifi = 0;
  // Interface names never hold '/', but a name from the kernel is still checked
  // before it becomes part of a path.
  if (sysfs_net && name && *name && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
    char dir[384];
    int n = snprintf(dir, sizeof dir, "%s/%s", sysfs_net, name);
    if (n > 0 && size_t(n) < sizeof dir) {
      // Wireless drivers expose either entry; their type is Ethernet as well.
      wifi = exists(dir, "wireless") || exists(dir, "phy80211");
      eth = !wifi && link_type(dir) == ARPHRD_ETHER;
    }
  }
  if (ethernet) *ethernet = eth;
  if (wireless) *wireless = wifi;
}

int tesk_net_system_adapters(tesk_net_adapter_addr *out, int max) {
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  int count = 0;
  for (ifaddrs *it = list; it && count < max; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    tesk_net_adapter_addr &a = out[count++];
    memset(&a, 0, sizeof a);
    snprintf(a.name, sizeof a.name, "%s", it->ifa_name ? it->ifa_name : "");
    if (char *colon = strchr(a.name, ':')) *colon = '\0';  // "eth0:1" is an address of eth0
    a.up = (it->ifa_flags & IFF_UP) && (it->ifa_flags & IFF_RUNNING);
    a.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    tesk_net_classify_link("/sys/class/net", a.name, nullptr, &a.wireless);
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

void tesk_net_set_adapter_source(const tesk_net_adapter_source *source) {
  std::lock_guard<std::mutex> lock(g_source_mutex);
  g_source = source ? *source : tesk_net_adapter_source{};
}

int tesk_net_adapters(tesk_net_adapter_addr *out, int max) {
  if (!out || max <= 0) return 0;
  tesk_net_adapter_source source;
  {
    std::lock_guard<std::mutex> lock(g_source_mutex);
    source = g_source;
  }
  int n = source.list ? source.list(source.user, out, max) : tesk_net_system_adapters(out, max);
  return n > max ? max : n;
}
