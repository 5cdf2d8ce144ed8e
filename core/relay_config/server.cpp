// One relay-server record: host check, name text and comparison.
#include <cstdio>
#include <cstring>

#include "core/endpoint/addr_literal.h"
#include "core/secure/crypto.h"
#include "core/relay_config/record.h"
#include "core/base/text_util.h"

namespace {

bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || tesk_text::is_digit(c) || c == '-' || c == '_';
}

// Labels of 1..63 letters, digits, "-" and "_", not starting or ending with "-";
// the last label not all digits (so a bad dotted number is no name).
bool valid_host_name(const char *s, size_t n) {
  // The host is walked one dot-separated label at a time.
  size_t start = 0;
  while (true) {
    size_t end = start;
    while (end < n && s[end] != '.') ++end;
    size_t len = end - start;
    // An empty label, from a leading, trailing or doubled dot, fails here, as does any label over
    // 63 characters.
    if (len < 1 || len > 63 || s[start] == '-' || s[end - 1] == '-') return false;
    bool digits_only = true;
    for (size_t i = start; i < end; ++i) {
      if (!label_char(s[i])) return false;
      digits_only = digits_only && tesk_text::is_digit(s[i]);
    }
    if (end == n) return !digits_only;
    start = end + 1;
  }
}

// The host validation of every stored relay host; fills the endpoint of a literal.
int relay_set_host(const char *s, size_t n, uint16_t port, tesk_rv_endpoint *ep) {
  // ep is zeroed first, so a host name leaves family 0, which tesk_relay_config_add reads as
  // having no literal endpoint.
  memset(ep, 0, sizeof *ep);
  // Hosts longer than 253 characters are refused before any parsing.
  if (n < 1 || n > 253) return -1;
  // Any colon means IPv6. A failed IPv6 parse is final and does not fall back to the name check.
  if (memchr(s, ':', n)) {
    if (tesk_addr::parse_v6(s, n, ep->addr) != 0) return -1;
    ep->family = 6;
  } else if (tesk_addr::parse_v4(s, n, ep->addr) == 0) {
    ep->family = 4;
  } else {
    // addr is cleared again after the failed IPv4 parse, so a name's endpoint stays all zero.
    memset(ep->addr, 0, sizeof ep->addr);
    return valid_host_name(s, n) ? 0 : -1;
  }
  // Only a literal gets the port written into its endpoint.
  ep->port = port;
  return 0;
}

}  // namespace

namespace tesk_relay {

int fill(tesk_relay_server *out, const char *host, size_t host_len, uint16_t port, const uint8_t *key,
         size_t key_len) {
  if (!out || !host || !key || key_len < 1 || key_len > TESK_RELAY_KEY_MAX) return -1;
  if (port == 0) port = TESK_DEFAULT_RELAY_PORT;
  tesk_relay_server rec;
  // rec is built zeroed on the stack and copied to *out only after every check passes, so *out is
  // unchanged on failure. The stack copy is wiped afterwards because it holds the key.
  memset(&rec, 0, sizeof rec);
  if (relay_set_host(host, host_len, port, &rec.endpoint) != 0) return -1;
  memcpy(rec.host, host, host_len);
  rec.port = port;
  rec.key_len = key_len;
  memcpy(rec.key, key, key_len);
  *out = rec;
  tesk_crypto::wipe(&rec, sizeof rec);
  return 0;
}

}  // namespace tesk_relay

int tesk_relay_server_set(tesk_relay_server *out, const char *host, uint16_t port, const uint8_t *key,
                          size_t key_len) {
  if (!host) return -1;
  const char *s = host;
  size_t n = strlen(host);
  tesk_text::trim(&s, &n);
  // Brackets are stripped only as a matching pair, and what was inside must contain a colon:
  // "[::1]" becomes "::1", while "[name]" fails.
  if (n >= 2 && s[0] == '[' && s[n - 1] == ']') {
    ++s;
    n -= 2;
    if (!memchr(s, ':', n)) return -1;
  }
  return tesk_relay::fill(out, s, n, port, key, key_len);
}

size_t tesk_relay_server_name(char *out, size_t cap, const tesk_relay_server *server) {
  if (!out || cap == 0) return 0;
  out[0] = '\0';
  if (!server || strnlen(server->host, sizeof server->host) == sizeof server->host) return 0;
  bool v6 = strchr(server->host, ':') != nullptr;
  // IPv6 hosts are bracketed so the port colon stays clear. On truncation the result is cut to cap
  // - 1 characters plus the NUL.
  int n = snprintf(out, cap, "%s%s%s:%u", v6 ? "[" : "", server->host, v6 ? "]" : "", unsigned(server->port));
  if (n < 0) return 0;
  return size_t(n) < cap ? size_t(n) : cap - 1;
}

int tesk_relay_server_same(const tesk_relay_server *a, const tesk_relay_server *b) {
  // Only the port and host take part in the comparison, not the key. Adding the same host and port
  // with a new key therefore replaces the stored record.
  if (!a || !b || a->port != b->port) return 0;
  if (strnlen(a->host, sizeof a->host) == sizeof a->host || strnlen(b->host, sizeof b->host) == sizeof b->host)
    return 0;
  return conn_strieq(a->host, b->host);
}
