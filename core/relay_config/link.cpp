// Relay links: reading and writing "zavizuviru-relay://host:port#key".
#include <cstdio>
#include <cstring>

#include "core/secure/crypto.h"
#include "core/relay_config/record.h"
#include "core/base/text_util.h"

namespace {
constexpr char kScheme[] = "zavizuviru-relay://";
constexpr size_t kSchemeLen = sizeof kScheme - 1;
// This is the size of the "[host]:port" buffer that tesk_relay_link_format builds.
constexpr size_t kHostPartMax = 268;

// One to five digits, 1..65535.
int parse_relay_port(const char *s, size_t n, uint16_t *out) {
  // The length limit comes first, so v stays at most 99999. For example, "70000" passes the digit
  // check and is then refused as above 65535; "0" is refused as below 1.
  if (n < 1 || n > 5) return -1;
  unsigned v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!tesk_text::is_digit(s[i])) return -1;
    v = v * 10 + unsigned(s[i] - '0');
  }
  if (v < 1 || v > 65535) return -1;
  *out = uint16_t(v);
  return 0;
}

// Printable ASCII other than "#" as it stands, or %XX. Returns the decoded length, or 0.
size_t decode_key(const char *s, size_t n, uint8_t out[TESK_RELAY_KEY_MAX]) {
  // Returns 0 for a bad character, an incomplete %XX or more than TESK_RELAY_KEY_MAX decoded
  // bytes. An empty key text also gives 0, which the caller treats as failure.
  size_t k = 0;
  for (size_t i = 0; i < n;) {
    // This check runs before every output byte, so a key text that decodes to too many bytes fails
    // instead of writing past out.
    if (k == TESK_RELAY_KEY_MAX) return 0;
    char c = s[i];
    if (c == '%') {
      if (n - i < 3) return 0;
      int hi = tesk_text::hex_value(s[i + 1]), lo = tesk_text::hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return 0;
      // For example, "%2F" gives hi 2 and lo 15, which is the byte 0x2F.
      out[k++] = uint8_t(hi << 4 | lo);
      i += 3;
    } else if (c >= '!' && c <= '~' && c != '#') {
      out[k++] = uint8_t(c);
      ++i;
    } else {
      return 0;
    }
  }
  return k;
}

int parse_link(tesk_relay_server *out, const char *text, uint8_t key[TESK_RELAY_KEY_MAX]) {
  const char *s = text;
  size_t n = strlen(text);
  tesk_text::trim(&s, &n);
  // The text is trimmed, and its length is checked against both limits. The scheme is matched
  // without regard to case.
  if (n < 20 || n > TESK_RELAY_LINK_MAX || !tesk_text::starts_with_nocase(s, n, kScheme)) return -1;
  s += kSchemeLen;
  n -= kSchemeLen;
  // The first "#" ends the host part, and everything after it is key text.
  const char *hash = static_cast<const char *>(memchr(s, '#', n));
  if (!hash) return -1;
  size_t host_part = size_t(hash - s);
  const char *key_text = hash + 1;
  size_t key_text_len = n - host_part - 1;
  // A single trailing slash before "#" is allowed and dropped.
  if (host_part > 0 && s[host_part - 1] == '/') --host_part;
  // After that, any "%", "/", "?" or "@" left in the host part makes the link invalid.
  for (size_t i = 0; i < host_part; ++i)
    if (s[i] == '%' || s[i] == '/' || s[i] == '?' || s[i] == '@') return -1;

  const char *host;
  size_t host_len;
  const char *port_text = nullptr;
  size_t port_len = 0;
  // In the bracket form the text inside must contain a colon, and after "]" there may be nothing
  // or ":port".
  if (host_part > 0 && s[0] == '[') {
    const char *close = static_cast<const char *>(memchr(s, ']', host_part));
    if (!close) return -1;
    host = s + 1;
    host_len = size_t(close - host);
    if (!memchr(host, ':', host_len)) return -1;
    // rest is the count of bytes after "]". For "[::1]:9000", host_part is 10 and close is at
    // offset 4, so rest is 5 and the port text is "9000".
    size_t rest = host_part - size_t(close + 1 - s);
    if (rest > 0) {
      if (close[1] != ':') return -1;
      port_text = close + 2;
      port_len = rest - 1;
    }
  } else {
    host = s;
    // Without brackets the first colon splits host from port. An unbracketed IPv6 literal
    // therefore leaves colons in the port text, which parse_relay_port refuses.
    const char *colon = static_cast<const char *>(memchr(s, ':', host_part));
    host_len = colon ? size_t(colon - s) : host_part;
    if (colon) {
      port_text = colon + 1;
      port_len = host_part - host_len - 1;
    }
  }
  // A link without a port gets the default relay port.
  uint16_t port = TESK_DEFAULT_RELAY_PORT;
  if (port_text && parse_relay_port(port_text, port_len, &port) != 0) return -1;
  size_t key_len = decode_key(key_text, key_text_len, key);
  if (key_len == 0) return -1;
  // fill validates the host itself and builds the record.
  return tesk_relay::fill(out, host, host_len, port, key, key_len);
}

}  // namespace

int tesk_relay_link_parse(tesk_relay_server *out, const char *text) {
  if (!out || !text) return -1;
  uint8_t key[TESK_RELAY_KEY_MAX];
  // key is a stack buffer for the decoded bytes, wiped whatever the outcome.
  int rc = parse_link(out, text, key);
  tesk_crypto::wipe(key, sizeof key);
  return rc;
}

size_t tesk_relay_link_format(char *out, size_t cap, const tesk_relay_server *server) {
  if (!out || !server) return 0;
  size_t host_len = strnlen(server->host, sizeof server->host);
  // Refuses records that fill could not have produced: an empty or unterminated host, a zero port,
  // or a key length out of range.
  if (host_len == 0 || host_len == sizeof server->host || server->port == 0 || server->key_len < 1 ||
      server->key_len > TESK_RELAY_KEY_MAX)
    return 0;
  char host_part[kHostPartMax + 1];
  bool v6 = memchr(server->host, ':', host_len) != nullptr;
  int hp = snprintf(host_part, sizeof host_part, "%s%s%s:%u", v6 ? "[" : "", server->host, v6 ? "]" : "",
                    unsigned(server->port));
  size_t host_part_len = hp < 0 ? 0 : (size_t(hp) < sizeof host_part ? size_t(hp) : kHostPartMax);
  size_t key_len = size_t(server->key_len);
  // This assumes the worst case, where every key byte is written as three characters, plus "#" and
  // the NUL. A 4-byte key alone reserves 12 characters.
  if (cap < 3 * key_len + kSchemeLen + host_part_len + 2) return 0;
  size_t k = 0;
  memcpy(out + k, kScheme, kSchemeLen);
  k += kSchemeLen;
  memcpy(out + k, host_part, host_part_len);
  k += host_part_len;
  out[k++] = '#';
  k += tesk_text::percent_encode(out + k, server->key, key_len);
  out[k] = '\0';
  return k;
}
