// Blocking name resolution: endpoints from text, relay servers from their hosts.
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "core/netsock/resolve_name.h"
#include "tesk/netsock.h"

namespace {

// Copied under the lock before use, so a lookup never runs with the lock held.
std::mutex g_resolver_mutex;
tesk_name_resolver g_resolver = {};

// The first IPv4 answer that converts, else the first other one (IPv6).
int system_resolve(const char *host, tesk_rv_endpoint *out) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo *list = nullptr;
  // AF_UNSPEC asks for both families; SOCK_DGRAM keeps one answer per address.
  if (getaddrinfo(host, nullptr, &hints, &list) != 0 || !list) return -1;
  tesk_rv_endpoint v4 = {}, other = {};
  for (addrinfo *it = list; it; it = it->ai_next) {
    tesk_rv_endpoint ep;
    if (tesk_addr_from_sockaddr(&ep, it->ai_addr, int(it->ai_addrlen)) != 0) continue;
    if (it->ai_family == AF_INET) {
      // Only the first answer of each kind is kept, so the system's order decides among several.
      if (v4.family == 0) v4 = ep;
    } else if (other.family == 0) {
      other = ep;
    }
  }
  freeaddrinfo(list);
  tesk_rv_endpoint best = v4.family ? v4 : other;
  if (best.family == 0) return -1;
  best.port = 0;
  *out = best;
  return 0;
}

// One or more decimal digits, 1..65535.
int parse_port(const char *s, size_t n, uint16_t *out) {
  // At most five digits, so the value stays within 99999 and cannot overflow before the range
  // check.
  if (n == 0 || n > 5) return -1;
  unsigned value = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    value = value * 10 + unsigned(s[i] - '0');
  }
  if (value == 0 || value > 65535) return -1;
  *out = uint16_t(value);
  return 0;
}

}  // namespace

// A null resolver returns lookups to getaddrinfo.
void tesk_set_name_resolver(const tesk_name_resolver *resolver) {
  std::lock_guard<std::mutex> lock(g_resolver_mutex);
  g_resolver = resolver ? *resolver : tesk_name_resolver{};
}

// The blocking resolution every caller here goes through.
int tesk_resolve_name(const char *host, tesk_rv_endpoint *out) {
  // out is zeroed first, so every failure leaves family 0.
  if (!out) return -1;
  memset(out, 0, sizeof *out);
  if (!host || !*host) return -1;
  if (tesk_net_init() != 0) return -1;
  tesk_name_resolver resolver;
  {
    std::lock_guard<std::mutex> lock(g_resolver_mutex);
    resolver = g_resolver;
  }
  tesk_rv_endpoint ep = {};
  int rc = resolver.resolve ? resolver.resolve(resolver.user, host, &ep) : system_resolve(host, &ep);
  // An installed resolver must give family 4 or 6; whatever port it set is cleared.
  if (rc != 0 || (ep.family != 4 && ep.family != 6)) return -1;
  ep.port = 0;
  *out = ep;
  return 0;
}

// Tries a literal address first, then host or host:port: "relay.example:4000" looks up
// "relay.example" with port 4000, while "host:" or a port of 0 fails. Text with two or more colons
// that did not parse is looked up whole with default_port.
int tesk_net_resolve(const char *text, uint16_t default_port, tesk_rv_endpoint *out) {
  if (!out) return -1;
  memset(out, 0, sizeof *out);
  if (!text) return -1;
  if (tesk_addr_parse(out, text, default_port) == 0) return 0;
  // strnlen stops at 256, so text of 256 bytes or more is rejected without reading further.
  size_t n = strnlen(text, 256);
  if (n == 0 || n > 255) return -1;
  char name[256];
  memcpy(name, text, n);
  name[n] = 0;
  uint16_t port = default_port;
  const char *colon = strchr(name, ':');
  if (colon && !strchr(colon + 1, ':')) {
    if (parse_port(colon + 1, n - size_t(colon - name) - 1, &port) != 0) return -1;
    name[colon - name] = 0;
  }
  tesk_rv_endpoint ep;
  if (tesk_resolve_name(name, &ep) != 0) return -1;
  ep.port = port;
  *out = ep;
  return 0;
}

int tesk_relay_resolve(tesk_relay_server *server) {
  if (!server || server->port == 0) return -1;
  size_t n = strnlen(server->host, sizeof server->host);
  // A length equal to the field size means no terminator within the field.
  if (n == 0 || n == sizeof server->host) return -1;
  tesk_rv_endpoint ep;
  // A literal address needs no lookup; only a name goes to the blocking resolver.
  if (tesk_addr_parse(&ep, server->host, server->port) != 0 && tesk_resolve_name(server->host, &ep) != 0) return -1;
  ep.port = server->port;
  server->endpoint = ep;
  return 0;
}

// Returns how many of the first count servers (clamped to 0..TESK_MAX_RELAYS) have an endpoint; a
// server whose lookup fails keeps any endpoint it held before and is still counted.
int tesk_relay_config_resolve(tesk_relay_config *cfg) {
  if (!cfg) return 0;
  int count = cfg->count < 0 ? 0 : cfg->count > TESK_MAX_RELAYS ? TESK_MAX_RELAYS : cfg->count;
  int resolved = 0;
  for (int i = 0; i < count; ++i) {
    tesk_relay_resolve(&cfg->servers[i]);
    resolved += cfg->servers[i].endpoint.family != 0;
  }
  return resolved;
}
