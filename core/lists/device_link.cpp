// Device ids and device links with an optional relay.
#include <cstring>

#include "core/secure/crypto.h"
#include "tesk/lists.h"
#include "core/base/text_util.h"

namespace {
// Compared ignoring case. The id follows directly after the scheme.
constexpr char kScheme[] = "zavizuviru://device/";
constexpr size_t kSchemeLen = sizeof kScheme - 1;
// In an http(s) link, the id follows the first occurrence of this mark, wherever it stands.
constexpr char kWebMark[] = "#/device/";
// The longest trimmed text accepted.
constexpr size_t kLinkMax = 2079;
// The same 32-symbol set as key codes, so normalized ids match key codes.
constexpr char kSymbols[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// The id from its text (n characters): canonical form, or false.
bool id_from(const char *s, size_t n, char out[10]) {
  // Texts of 64 characters or more are refused before the copy. normalize needs the NUL that the
  // copy adds.
  char text[64];
  if (n == 0 || n >= sizeof text) return false;
  memcpy(text, s, n);
  text[n] = '\0';
  return tesk_device_id_normalize(out, text) == 0;
}

// A percent-decoded relay link from a "relay=" value: its length, or -1.
int decode_relay_value(const char *s, size_t n, char out[TESK_RELAY_LINK_MAX + 1]) {
  // Fails once TESK_RELAY_LINK_MAX characters are decoded and input remains, so out holds at most
  // that many plus its NUL. A NUL inside s ends the value.
  size_t k = 0;
  for (size_t i = 0; i < n && s[i];) {
    if (k == TESK_RELAY_LINK_MAX) return -1;
    if (s[i] == '%') {
      // n - i >= 3 makes sure two digits follow, so "%4" at the end fails. "%2F" decodes to '/',
      // and "%00" is refused.
      int hi = n - i >= 3 ? tesk_text::hex_value(s[i + 1]) : -1;
      int lo = hi >= 0 ? tesk_text::hex_value(s[i + 2]) : -1;
      if (lo < 0 || (hi | lo) == 0) return -1;  // a lone "%" or an escaped NUL
      out[k++] = char(hi << 4 | lo);
      i += 3;
    } else {
      out[k++] = s[i++];
    }
  }
  out[k] = '\0';
  return int(k);
}

// The query is split on '&'. Only parameters whose name is "relay" (any case) are read; others are
// ignored. A later relay replaces an earlier one. A bare "relay=" (length 6) is ignored.
bool parse_query(const char *s, size_t n, tesk_device_link *link, char decoded[TESK_RELAY_LINK_MAX + 1]) {
  size_t at = 0;
  // at may equal n, which allows an empty final segment. The loop ends at the segment with no '&'.
  while (at <= n) {
    const char *amp = static_cast<const char *>(memchr(s + at, '&', n - at));
    size_t end = amp ? size_t(amp - s) : n;
    const char *p = s + at;
    size_t len = end - at;
    if (len >= 7 && tesk_text::starts_with_nocase(p, len, "relay=")) {
      if (decode_relay_value(p + 6, len - 6, decoded) < 0 || tesk_relay_link_parse(&link->relay, decoded) != 0)
        return false;
      link->has_relay = 1;
    }
    if (!amp) break;
    at = end + 1;
  }
  return true;
}

// Accepts three forms: the scheme link, an http(s) link carrying the web mark, or a bare id of up
// to 63 characters.
bool parse_device_link(const char *text, tesk_device_link *link, char decoded[TESK_RELAY_LINK_MAX + 1]) {
  const char *s = text;
  size_t n = strlen(text);
  tesk_text::trim(&s, &n);
  if (n < 1 || n > kLinkMax) return false;
  const char *rest;
  if (tesk_text::starts_with_nocase(s, n, kScheme)) {
    rest = s + kSchemeLen;
  } else if (tesk_text::starts_with_nocase(s, n, "https://") || tesk_text::starts_with_nocase(s, n, "http://")) {
    const char *mark = nullptr;
    for (size_t i = 0; i + (sizeof kWebMark - 1) <= n && !mark; ++i)
      if (memcmp(s + i, kWebMark, sizeof kWebMark - 1) == 0) mark = s + i;
    // An http(s) text without the mark is tried as a bare id, which fails unless the whole text
    // normalizes.
    if (!mark) return n <= 63 && id_from(s, n, link->id);
    rest = mark + sizeof kWebMark - 1;
  } else {
    return n <= 63 && id_from(s, n, link->id);
  }
  const char *end = s + n;
  const char *id_end = rest;
  while (id_end < end && *id_end != '/' && *id_end != '?' && *id_end != '#') ++id_end;
  size_t id_len = size_t(id_end - rest);
  if (id_len < 1 || id_len > 31 || !id_from(rest, id_len, link->id)) return false;
  const char *p = id_end;
  // One trailing slash is allowed. After it, only a query may follow, so a '#' fragment fails.
  if (p < end && *p == '/') ++p;
  if (p == end) return true;
  if (*p != '?') return false;
  return parse_query(p + 1, size_t(end - p - 1), link, decoded);
}
}  // namespace

int tesk_device_id_normalize(char out[10], const char *text) {
  uint8_t code[5];
  if (!out || tesk_key_code_parse(code, text) != 0) return -1;
  uint64_t v = 0;
  for (uint8_t b : code) v = v << 8 | b;
  char *p = out;
  for (int i = 0; i < 8; ++i) {
    *p++ = kSymbols[(v >> (35 - 5 * i)) & 31];
    if (i == 3) *p++ = '-';
  }
  *p = '\0';
  return 0;
}

int tesk_device_link_parse(tesk_device_link *out, const char *text) {
  if (!out || !text) return -1;
  // Parsing goes into a local, so out is left untouched on failure. The decoded relay text and the
  // local are wiped afterwards.
  tesk_device_link link;
  memset(&link, 0, sizeof link);
  char decoded[TESK_RELAY_LINK_MAX + 1];
  bool ok = parse_device_link(text, &link, decoded);
  if (ok) *out = link;
  tesk_crypto::wipe(decoded, sizeof decoded);
  tesk_crypto::wipe(&link, sizeof link);
  return ok ? 0 : -1;
}

// Returns the length without the NUL, or 0 on failure. Without a relay, the 10-byte copy brings
// the id's NUL, giving scheme + 9 characters.
size_t tesk_device_link_format(char *out, size_t cap, const char *id, const tesk_relay_server *relay) {
  char canonical[10];
  if (!out || !id || tesk_device_id_normalize(canonical, id) != 0) return 0;
  size_t len = kSchemeLen + 9;
  if (!relay) {
    if (cap < len + 1) return 0;
    memcpy(out, kScheme, kSchemeLen);
    memcpy(out + kSchemeLen, canonical, 10);
    return len;
  }
  char link[TESK_RELAY_LINK_MAX + 1];
  size_t link_len = tesk_relay_link_format(link, sizeof link, relay);
  size_t total = 0;
  // If relay formatting fails (length 0), the call returns 0.
  if (link_len > 0) {
    char encoded[3 * TESK_RELAY_LINK_MAX];
    size_t enc_len = tesk_text::percent_encode(encoded, reinterpret_cast<const uint8_t *>(link), link_len);
    // total is the scheme, 9 id characters, 7 for "?relay=" and the encoded link. The NUL needs
    // one more byte.
    total = len + 7 + enc_len;
    if (cap >= total + 1) {
      memcpy(out, kScheme, kSchemeLen);
      // Only the 9 id characters are copied, because the query follows directly.
      memcpy(out + kSchemeLen, canonical, 9);
      memcpy(out + len, "?relay=", 7);
      memcpy(out + len + 7, encoded, enc_len);
      out[total] = '\0';
    }
    tesk_crypto::wipe(encoded, sizeof encoded);
  }
  tesk_crypto::wipe(link, sizeof link);
  // On a relay failure or overflow, all of out is wiped so no partial link is left.
  if (link_len == 0 || cap < total + 1) {
    tesk_crypto::wipe(out, cap);
    return 0;
  }
  return total;
}
