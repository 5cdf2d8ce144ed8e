// This computer's IPv4 adapters, from the connection library's enumerator with
// the Ethernet classification and byte orders the system services use.
#include "platform/adapters.h"

#include <arpa/inet.h>
#include <tesk.h>

#include <cstring>
#include <memory>
#include <new>

namespace platform {

namespace {
// Enough for every address of a busy machine; the rest is never looked at.
constexpr int kAdapterAddrMax = 256;
}  // namespace

void classify_link(const std::string &sysfs_net, const std::string &name, bool *ethernet, bool *wifi) {
  int eth = 0, wireless = 0;
  tesk_net_classify_link(sysfs_net.c_str(), name.c_str(), &eth, &wireless);
  *ethernet = eth != 0;
  *wifi = wireless != 0;
}

bool list_ipv4_adapters(std::vector<Ipv4Adapter> *out) {
  if (!out) return false;
  std::unique_ptr<tesk_net_adapter_addr[]> list(new (std::nothrow) tesk_net_adapter_addr[kAdapterAddrMax]);
  if (!list) return false;
  const int n = tesk_net_adapters(list.get(), kAdapterAddrMax);
  if (n < 0) return false;
  std::vector<Ipv4Adapter> found;
  for (int i = 0; i < n; ++i) {
    const tesk_net_adapter_addr &a = list[i];
    Ipv4Adapter e;
    e.name.assign(a.name, strnlen(a.name, sizeof a.name));
    memcpy(&e.address, a.addr, 4);
    e.mask = htonl(a.mask);
    e.up = a.up != 0;
    e.loopback = a.loopback != 0;
    e.wifi = a.wireless != 0;
    int eth = 0;
    tesk_net_classify_link("/sys/class/net", e.name.c_str(), &eth, nullptr);
    e.ethernet = !e.wifi && eth != 0;
    found.push_back(std::move(e));
  }
  *out = std::move(found);
  return true;
}

}  // namespace platform
