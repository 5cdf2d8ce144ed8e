// Endpoint texts (parse and format), address classes and path kinds.
#include "tesk/endpoint.h"

#include <cstdio>
#include <cstring>

#include "core/endpoint/addr_literal.h"

namespace {
// One or more decimal digits, 1..65535.
int parse_port(const char *s, size_t n, uint16_t *out) {
  // Leading zeros are allowed, so "080" is 80. The check inside the loop stops long digit strings
  // before value can overflow. Port 0 is refused.
  if (n == 0) return -1;
  unsigned value = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    value = value * 10 + unsigned(s[i] - '0');
    if (value > 65535) return -1;
  }
  if (value == 0) return -1;
  *out = uint16_t(value);
  return 0;
}

int count_char(const char *s, size_t n, char c) {
  int count = 0;
  for (size_t i = 0; i < n; ++i) count += s[i] == c;
  return count;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
}  // namespace

// out is zeroed first, so a failure leaves a zero endpoint. The forms are "[v6]:port" or "[v6]", a
// bare v6 literal with no port, and v4 with an optional ":port". default_port fills in when no
// port is given.
int tesk_addr_parse(tesk_rv_endpoint *out, const char *text, uint16_t default_port) {
  if (!out) return -1;
  memset(out, 0, sizeof *out);
  if (!text) return -1;
  size_t n = strlen(text);
  tesk_rv_endpoint ep = {};
  uint16_t port = default_port;
  if (n > 0 && text[0] == '[') {
    const char *close = static_cast<const char *>(memchr(text, ']', n));
    if (!close) return -1;
    const char *after = close + 1;
    size_t rest = n - size_t(after - text);
    // After ']' there may be nothing, or ':' and a valid port; "[::1]x" and "[::1]:" fail.
    if (rest > 0 && (after[0] != ':' || parse_port(after + 1, rest - 1, &port) != 0)) return -1;
    if (tesk_addr::parse_v6(text + 1, size_t(close - text - 1), ep.addr) != 0) return -1;
    ep.family = 6;
  } else if (count_char(text, n, ':') >= 2) {
    if (tesk_addr::parse_v6(text, n, ep.addr) != 0) return -1;
    ep.family = 6;
  } else {
    const char *colon = static_cast<const char *>(memchr(text, ':', n));
    size_t literal = colon ? size_t(colon - text) : n;
    if (colon && parse_port(colon + 1, n - literal - 1, &port) != 0) return -1;
    if (tesk_addr::parse_v4(text, literal, ep.addr) != 0) return -1;
    ep.family = 4;
  }
  ep.port = port;
  *out = ep;
  return 0;
}

// Formats into a 64-byte scratch buffer, then copies at most cap-1 bytes. It returns the copied
// length, not the full length. The longest v6 text, eight "ffff" groups and port 65535, is 47
// bytes.
size_t tesk_addr_format(char *out, size_t cap, const tesk_rv_endpoint *ep) {
  if (!out || cap == 0) return 0;
  char buf[64];
  int len = 0;
  if (ep && ep->family == 4) {
    len = snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", ep->addr[0], ep->addr[1], ep->addr[2], ep->addr[3],
                   unsigned(ep->port));
  } else if (ep && ep->family == 6) {
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = uint16_t(ep->addr[2 * i] << 8 | ep->addr[2 * i + 1]);
    // The first longest run of two or more zero groups becomes "::".
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
      if (g[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && g[j] == 0) ++j;
      if (j - i >= 2 && j - i > best_len) {
        best = i;
        best_len = j - i;
      }
      i = j;
    }
    len = snprintf(buf, sizeof buf, "[");
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        len += snprintf(buf + len, sizeof buf - size_t(len), "::");
        i += best_len - 1;
        continue;
      }
      // The group right after the gap gets no leading colon, because "::" already ends in one.
      bool after_gap = best >= 0 && i == best + best_len;
      len += snprintf(buf + len, sizeof buf - size_t(len), "%s%x", i == 0 || after_gap ? "" : ":", unsigned(g[i]));
    }
    len += snprintf(buf + len, sizeof buf - size_t(len), "]:%u", unsigned(ep->port));
  } else {
    // A null endpoint or an unknown family prints as "-".
    len = snprintf(buf, sizeof buf, "-");
  }
  size_t n = size_t(len) < cap - 1 ? size_t(len) : cap - 1;
  memcpy(out, buf, n);
  out[n] = '\0';
  return n;
}

// Private means v4 10/8, 127/8, 169.254/16, 172.16/12 or 192.168/16, and v6 ::1, fc00::/7 or
// fe80::/10.
int tesk_addr_is_private(const tesk_rv_endpoint *ep) {
  if (!ep) return 0;
  const uint8_t *a = ep->addr;
  if (ep->family == 4) {
    return a[0] == 10 || a[0] == 127 || (a[0] == 169 && a[1] == 254) || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
           (a[0] == 192 && a[1] == 168);
  }
  if (ep->family == 6) {
    static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return memcmp(a, loopback, 16) == 0 || (a[0] & 0xFE) == 0xFC || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80);
  }
  return 0;
}

int tesk_addr_is_tailscale(const tesk_rv_endpoint *ep) {
  if (!ep) return 0;
  const uint8_t *a = ep->addr;
  if (ep->family == 4) return a[0] == 100 && (a[1] & 0xC0) == 0x40;
  if (ep->family == 6) {
    static const uint8_t prefix[6] = {0xFD, 0x7A, 0x11, 0x5C, 0xA1, 0xE0};
    return memcmp(a, prefix, 6) == 0;
  }
  return 0;
}

int tesk_addr_path_class(const tesk_rv_endpoint *ep) {
  if (tesk_addr_is_web(ep)) return TESK_PATH_WEB;
  // The v6 prefix above starts with 0xFD, which falls in fc00::/7. Without this test those
  // addresses would count as LAN.
  if (tesk_addr_is_private(ep) && !tesk_addr_is_tailscale(ep)) return TESK_PATH_LAN;
  return TESK_PATH_DIRECT;
}

// Web endpoints are v4 with first byte 0. tesk_addr_make_web stores only the low 24 bits of peer,
// so 0x01020304 becomes 0.2.3.4.
int tesk_addr_is_web(const tesk_rv_endpoint *ep) { return ep && ep->family == 4 && ep->addr[0] == 0; }

void tesk_addr_make_web(tesk_rv_endpoint *out, uint32_t peer, uint16_t port) {
  memset(out, 0, sizeof *out);
  out->family = 4;
  out->port = port;
  out->addr[1] = uint8_t(peer >> 16);
  out->addr[2] = uint8_t(peer >> 8);
  out->addr[3] = uint8_t(peer);
}

// Null gives 0. For v4 only four address bytes are compared; for any other family all 16 are
// compared.
int tesk_rv_endpoint_equal(const tesk_rv_endpoint *a, const tesk_rv_endpoint *b) {
  if (!a || !b || a->family != b->family || a->port != b->port) return 0;
  return memcmp(a->addr, b->addr, a->family == 4 ? 4 : 16) == 0;
}

const char *tesk_path_name(int kind) {
  switch (kind) {
    case TESK_PATH_LAN: return "LAN";
    case TESK_PATH_DIRECT: return "Direct";
    case TESK_PATH_P2P: return "P2P";
    case TESK_PATH_RELAY: return "Relay";
    case TESK_PATH_WEB: return "Web";
    default: return "-";
  }
}

// The payload after sealing is this minus 24: 1376 on LAN and 1176 elsewhere.
int tesk_path_max_datagram(int kind) { return kind == TESK_PATH_LAN ? 1400 : 1200; }

// A seal adds a 16-byte tag and an 8-byte counter.
int tesk_path_payload(int kind) { return tesk_path_max_datagram(kind) - 24; }

// Compares ignoring ASCII case only, and is true only when both strings end together; a null on
// either side gives 0.
int conn_strieq(const char *a, const char *b) {
  if (!a || !b) return 0;
  for (; *a && *b; ++a, ++b)
    if (ascii_lower(*a) != ascii_lower(*b)) return 0;
  return *a == *b;
}
