// This machine's own IPv4 LAN endpoints, as the relay servers are told them.
#include <cstring>
#include <memory>
#include <new>

#include "tesk/netsock.h"

namespace {

// Enough for every address of a busy machine; the rest is never looked at.
constexpr int kAdapterAddrMax = 256;

uint32_t v4_host_order(const uint8_t a[4]) {
  return uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3];
}

}  // namespace

int tesk_net_drop_shadowed_wireless(tesk_rv_endpoint *endpoints, uint32_t *masks, uint8_t *wireless, int n) {
  if (!endpoints || !masks || !wireless || n <= 0) return 0;
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    bool shadowed = false;
    if (wireless[i] && endpoints[i].family == 4) {
      const uint32_t a = v4_host_order(endpoints[i].addr);
      for (int j = 0; j < n && !shadowed; ++j) {
        // A zero mask would cover every address, so such an entry shadows nothing.
        if (j == i || wireless[j] || endpoints[j].family != 4 || masks[j] == 0) continue;
        shadowed = (masks[j] & (a ^ v4_host_order(endpoints[j].addr))) == 0;
      }
    }
    if (shadowed) continue;
    endpoints[kept] = endpoints[i];
    masks[kept] = masks[i];
    wireless[kept] = wireless[i];
    ++kept;
  }
  return kept;
}

// Returns the number written, at most max, with port on each: private addresses first, then the
// rest, each group in adapter order.
int tesk_net_local_endpoints(tesk_rv_endpoint *out, int max, uint16_t port) {
  if (!out || max <= 0) return 0;
  std::unique_ptr<tesk_net_adapter_addr[]> adapters(new (std::nothrow) tesk_net_adapter_addr[kAdapterAddrMax]);
  if (!adapters) return 0;
  int n = tesk_net_adapters(adapters.get(), kAdapterAddrMax);
  if (n <= 0) return 0;
  if (n > kAdapterAddrMax) n = kAdapterAddrMax;

  tesk_rv_endpoint found[TESK_NET_LOCAL_MAX];
  uint32_t masks[TESK_NET_LOCAL_MAX];
  uint8_t wireless[TESK_NET_LOCAL_MAX];
  int count = 0;
  for (int i = 0; i < n && count < TESK_NET_LOCAL_MAX; ++i) {
    const tesk_net_adapter_addr &a = adapters[i];
    if (!a.up || a.loopback) continue;
    // Skips 0.x.x.x, loopback 127.x.x.x and link-local 169.254.x.x, which no peer on the LAN could
    // reach.
    if (a.addr[0] == 0 || a.addr[0] == 127 || (a.addr[0] == 169 && a.addr[1] == 254)) continue;
    tesk_rv_endpoint ep = {};
    ep.family = 4;
    ep.port = port;
    memcpy(ep.addr, a.addr, 4);
    bool taken = false;
    // Every entry carries the same port, so this drops a repeated address, such as one seen on two
    // adapters.
    for (int j = 0; j < count && !taken; ++j) taken = tesk_rv_endpoint_equal(&found[j], &ep);
    if (taken) continue;
    found[count] = ep;
    masks[count] = a.mask;
    wireless[count] = a.wireless ? 1 : 0;
    ++count;
  }
  count = tesk_net_drop_shadowed_wireless(found, masks, wireless, count);

  int written = 0;
  // Pass 0 writes the private addresses, pass 1 the others, so a short max keeps the private ones.
  for (int pass = 0; pass < 2; ++pass) {
    const bool want_private = pass == 0;
    for (int i = 0; i < count && written < max; ++i) {
      if ((tesk_addr_is_private(&found[i]) != 0) == want_private) out[written++] = found[i];
    }
  }
  return written;
}
