// The relay list: adding, removing, its stored text and the built-in default.
#include <cstdio>
#include <cstring>

#include "core/secure/crypto.h"
#include "tesk/relay_config.h"
#include "core/base/text_util.h"

namespace {
// The stored text must begin with this line. kHeaderLen leaves out the terminating NUL.
constexpr char kHeader[] = "zavizuviru-relays-v1";
constexpr size_t kHeaderLen = sizeof kHeader - 1;
// This is the longest relay line that load_lines copies into its stack buffer; a longer line fails
// the whole load.
constexpr size_t kLineMax = 679;

// A count outside 0..TESK_MAX_RELAYS marks a damaged record, which add, remove and save refuse to
// touch.
bool count_ok(const tesk_relay_config *cfg) { return cfg->count >= 0 && cfg->count <= TESK_MAX_RELAYS; }

// The whole record is wiped, so count becomes 0 and no key bytes from earlier servers remain.
void wipe_config(tesk_relay_config *cfg) { tesk_crypto::wipe(cfg, sizeof *cfg); }

// The built-in default relay: a link assembled from the build settings.
int add_builtin(tesk_relay_config *cfg) {
  const char *host = ZZ_DEFAULT_RELAY_HOST;
  // A colon marks an IPv6 literal, which the link form has to wrap in brackets.
  bool v6 = strchr(host, ':') != nullptr;
  char link[TESK_RELAY_LINK_MAX + 32];
  int n = snprintf(link, sizeof link, "zavizuviru-relay://%s%s%s:%u#%s", v6 ? "[" : "", host, v6 ? "]" : "",
                   unsigned(ZZ_DEFAULT_RELAY_PORT), ZZ_DEFAULT_RELAY_KEY);
  // A negative or truncated snprintf result adds nothing. The link buffer holds the key, so it is
  // wiped on either path.
  int rc = n > 0 && size_t(n) < sizeof link ? tesk_relay_config_add_link(cfg, link) : -1;
  tesk_crypto::wipe(link, sizeof link);
  // add_link returns the slot index on success, so any nonnegative result becomes 0.
  return rc < 0 ? -1 : 0;
}
}  // namespace

int tesk_relay_config_add(tesk_relay_config *cfg, const tesk_relay_server *server) {
  // The host must be NUL-terminated within its array and the key length must be in range before
  // the record is rebuilt.
  if (!cfg || !server || !count_ok(cfg) || strnlen(server->host, sizeof server->host) == sizeof server->host ||
      server->key_len > TESK_RELAY_KEY_MAX)
    return -1;
  tesk_relay_server checked;
  // Rebuilding through tesk_relay_server_set revalidates host, port and key, and a zero port
  // becomes the default port there.
  if (tesk_relay_server_set(&checked, server->host, server->port, server->key, size_t(server->key_len)) != 0) {
    tesk_crypto::wipe(&checked, sizeof checked);
    return -1;
  }
  // A host name, as opposed to a literal, leaves the rebuilt endpoint empty, so the endpoint the
  // caller supplied is kept.
  if (checked.endpoint.family == 0) checked.endpoint = server->endpoint;
  // A stored server with the same host and port is replaced, even in a full list.
  int index = -1;
  for (int i = 0; i < cfg->count && index < 0; ++i)
    if (tesk_relay_server_same(&cfg->servers[i], &checked)) index = i;
  if (index < 0) {
    if (cfg->count >= TESK_MAX_RELAYS) {
      tesk_crypto::wipe(&checked, sizeof checked);
      return -1;
    }
    // A new server is appended, and the returned index is its slot.
    index = cfg->count++;
  }
  cfg->servers[index] = checked;
  tesk_crypto::wipe(&checked, sizeof checked);
  return index;
}

int tesk_relay_config_add_link(tesk_relay_config *cfg, const char *link) {
  if (!cfg) return -1;
  tesk_relay_server server;
  int rc = tesk_relay_link_parse(&server, link) == 0 ? tesk_relay_config_add(cfg, &server) : -1;
  tesk_crypto::wipe(&server, sizeof server);
  return rc;
}

int tesk_relay_config_remove(tesk_relay_config *cfg, int index) {
  if (!cfg || !count_ok(cfg) || index < 0 || index >= cfg->count) return -1;
  // Later entries shift down one place, so the list stays packed and in order. The freed last slot
  // is then wiped so no key remains in it.
  for (int i = index; i + 1 < cfg->count; ++i) cfg->servers[i] = cfg->servers[i + 1];
  --cfg->count;
  tesk_crypto::wipe(&cfg->servers[cfg->count], sizeof cfg->servers[0]);
  return 0;
}

size_t tesk_relay_config_save(const tesk_relay_config *cfg, char *buf, size_t cap) {
  if (!buf) return 0;
  // There must be room for the header, its newline and the final NUL. A null cfg saves only the
  // header line.
  if (cap < kHeaderLen + 2 || (cfg && !count_ok(cfg))) {
    tesk_crypto::wipe(buf, cap);
    return 0;
  }
  memcpy(buf, kHeader, kHeaderLen);
  size_t len = kHeaderLen;
  buf[len++] = '\n';
  char link[TESK_RELAY_LINK_MAX + 1];
  for (int i = 0; cfg && i < cfg->count; ++i) {
    size_t n = tesk_relay_link_format(link, sizeof link, &cfg->servers[i]);
    // Each line needs n bytes plus a newline plus room for the closing NUL. On any failure the
    // whole buffer is wiped, so no partial key text is left behind.
    if (n == 0 || cap - len < n + 2) {
      tesk_crypto::wipe(link, sizeof link);
      tesk_crypto::wipe(buf, cap);
      return 0;
    }
    memcpy(buf + len, link, n);
    len += n;
    buf[len++] = '\n';
  }
  tesk_crypto::wipe(link, sizeof link);
  // The returned length does not count the NUL.
  buf[len] = '\0';
  return len;
}

namespace {
int load_lines(tesk_relay_config *out, const char *text, size_t len) {
  char line[kLineMax + 1];
  bool header = true;
  int rc = 0;
  // rc is checked on each pass, so loading stops at the first bad line.
  for (size_t at = 0; at < len && rc == 0;) {
    const char *nl = static_cast<const char *>(memchr(text + at, '\n', len - at));
    size_t end = nl ? size_t(nl - text) : len;
    const char *s = text + at;
    size_t n = end - at;
    // A last line without a newline runs to len.
    at = nl ? end + 1 : len;
    tesk_text::trim(&s, &n);
    // After trimming, only the first line is compared with the header; an empty text or a wrong
    // first line fails.
    if (header) {
      header = false;
      if (n != kHeaderLen || memcmp(s, kHeader, kHeaderLen) != 0) rc = -1;
      continue;
    }
    if (n == 0) continue;
    // An embedded NUL would cut short the C string that add_link sees, so such a line is refused.
    if (n > kLineMax || memchr(s, '\0', n)) {
      rc = -1;
      continue;
    }
    memcpy(line, s, n);
    line[n] = '\0';
    // A line with the same host and port as an earlier one replaces it. A new server beyond
    // TESK_MAX_RELAYS fails the load.
    if (tesk_relay_config_add_link(out, line) < 0) rc = -1;
  }
  tesk_crypto::wipe(line, sizeof line);
  return rc;
}
}  // namespace

int tesk_relay_config_load(tesk_relay_config *out, const char *text, size_t len) {
  if (!out) return -1;
  // out is wiped before any other check, so a failed load never leaves a partial list behind.
  wipe_config(out);
  if (!text || len == 0) return -1;
  if (load_lines(out, text, len) != 0) {
    wipe_config(out);
    return -1;
  }
  return 0;
}

int tesk_relay_config_load_stored(tesk_relay_config *out, const char *text, size_t len, int state) {
  if (!out) return -1;
  wipe_config(out);
  // A state of 1 loads the stored text. A state of 0 ignores the text and adds the built-in relay.
  // Any other state fails.
  if (state == 1) return tesk_relay_config_load(out, text, len);
  if (state != 0 || add_builtin(out) != 0) {
    wipe_config(out);
    return -1;
  }
  return 0;
}
