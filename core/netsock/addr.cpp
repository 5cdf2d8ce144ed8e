// Conversions between endpoints and system socket addresses.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "tesk/netsock.h"

namespace {
// The first 12 bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d); both conversions use it, so
// an IPv4 endpoint sent through a dual-stack socket reads back as family 4.
const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

// Returns 0 for an AF_INET or AF_INET6 address whose len covers the whole structure, else -1; out
// is zeroed before any check, so on -1 it holds family 0.
int tesk_addr_from_sockaddr(tesk_rv_endpoint *out, const sockaddr *sa, int len) {
  if (!out) return -1;
  memset(out, 0, sizeof *out);
  // The family field is read only once len shows it is there.
  if (!sa || len < int(sizeof(sa_family_t))) return -1;
  if (sa->sa_family == AF_INET && len >= int(sizeof(sockaddr_in))) {
    sockaddr_in in;
    memcpy(&in, sa, sizeof in);
    out->family = 4;
    out->port = ntohs(in.sin_port);
    memcpy(out->addr, &in.sin_addr, 4);
    return 0;
  }
  if (sa->sa_family == AF_INET6 && len >= int(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    memcpy(&in6, sa, sizeof in6);
    out->port = ntohs(in6.sin6_port);
    const uint8_t *b = in6.sin6_addr.s6_addr;
    if (memcmp(b, kMappedPrefix, sizeof kMappedPrefix) == 0) {
      out->family = 4;
      memcpy(out->addr, b + 12, 4);
    } else {
      out->family = 6;
      memcpy(out->addr, b, 16);
    }
    return 0;
  }
  return -1;
}

// Returns the number of bytes written to out, or 0 when the endpoint's family is neither 4 nor 6
// or cap is too small; with dual_stack an IPv4 endpoint is written as a mapped AF_INET6 address,
// for a socket opened as IPv6.
int tesk_addr_to_sockaddr(const tesk_rv_endpoint *ep, sockaddr *out, size_t cap, int dual_stack) {
  if (!ep || !out) return 0;
  if (ep->family == 4 && !dual_stack) {
    if (cap < sizeof(sockaddr_in)) return 0;
    sockaddr_in in = {};
    in.sin_family = AF_INET;
    in.sin_port = htons(ep->port);
    memcpy(&in.sin_addr, ep->addr, 4);
    memcpy(out, &in, sizeof in);
    return int(sizeof in);
  }
  if (ep->family == 4 || ep->family == 6) {
    if (cap < sizeof(sockaddr_in6)) return 0;
    sockaddr_in6 in6 = {};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(ep->port);
    if (ep->family == 4) {
      memcpy(in6.sin6_addr.s6_addr, kMappedPrefix, sizeof kMappedPrefix);
      memcpy(in6.sin6_addr.s6_addr + 12, ep->addr, 4);
    } else {
      memcpy(in6.sin6_addr.s6_addr, ep->addr, 16);
    }
    memcpy(out, &in6, sizeof in6);
    return int(sizeof in6);
  }
  return 0;
}
