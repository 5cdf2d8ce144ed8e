// Host rows: the merge of paired and discovered hosts, their order and texts.
#include "app/hosts/host_rows.h"

#include "app/hosts/stream_items.h"
#include "session/link/display_text.h"
#include "system/text.h"

#include <algorithm>

namespace {

constexpr uint16_t kHostPort = 9876;
// This is the middle-dot separator that joins the parts of a row's detail line.
const std::u16string kSeparator = u"   \u00B7   ";

std::u16string dec(uint64_t v) {
  std::string s = std::to_string(v);
  return std::u16string(s.begin(), s.end());
}

// Byte-wise comparison with only ASCII A-Z folded.
int fold_compare(const std::string &a, const std::string &b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = uint8_t(a[i]), y = uint8_t(b[i]);
    if (x >= 'A' && x <= 'Z') x = uint8_t(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = uint8_t(y - 'A' + 'a');
    if (x != y) return x < y ? -1 : 1;
  }
  // When one name is a prefix of the other, the shorter one sorts first: "mac" against "Mac mini"
  // gives -1.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

uint32_t lan_ipv4(const tesk_known_host &h) {
  if (h.lan.family != 4) return 0;
  return uint32_t(h.lan.addr[0]) << 24 | uint32_t(h.lan.addr[1]) << 16 | uint32_t(h.lan.addr[2]) << 8 |
         uint32_t(h.lan.addr[3]);
}

bool matches(const tesk_known_host &h, const DiscoveredHost &d) {
  // A paired host that has a LAN id is matched only by that id; an equal address does not count.
  if (h.lan_id != 0) return d.lan_id == h.lan_id;
  const uint32_t ip = lan_ipv4(h);
  // ip != 0 keeps a host without an IPv4 LAN endpoint from matching a discovered host whose ipv4
  // is 0.
  return ip != 0 && ip == d.ipv4;
}

}  // namespace

std::vector<HostRow> build_host_rows(const tesk_host_list &known, const std::vector<DiscoveredHost> &found) {
  // A discovered host joins at most one paired row. The first paired host, in list order, that
  // matches it claims it, and later matches skip it.
  std::vector<bool> taken(found.size(), false);
  std::vector<HostRow> paired, others;
  // The clamp lets a negative count give no rows and keeps a count above the array's size inside
  // it.
  const int count = std::clamp(known.count, 0, TESK_MAX_PAIRED);
  for (int i = 0; i < count; ++i) {
    const tesk_known_host &h = known.entries[i];
    HostRow row;
    row.paired = true;
    row.known_index = i;
    const std::string stored(h.name, strnlen(h.name, sizeof h.name));
    row.name = stored.empty() ? "Host" : stored;
    for (size_t j = 0; j < found.size(); ++j) {
      if (taken[j] || !matches(h, found[j])) continue;
      taken[j] = true;
      row.found_index = int32_t(j);
      break;
    }
    paired.push_back(std::move(row));
  }
  for (size_t j = 0; j < found.size(); ++j) {
    if (taken[j]) continue;
    HostRow row;
    row.found_index = int32_t(j);
    row.name = found[j].name;
    others.push_back(std::move(row));
  }
  // Equal folded names keep list order for paired rows and ascending ipv4 for the others. Because
  // the tiebreaks are explicit, the order does not depend on the order of the inputs.
  std::stable_sort(paired.begin(), paired.end(), [](const HostRow &a, const HostRow &b) {
    const int c = fold_compare(a.name, b.name);
    return c != 0 ? c < 0 : a.known_index < b.known_index;
  });
  std::stable_sort(others.begin(), others.end(), [&](const HostRow &a, const HostRow &b) {
    const int c = fold_compare(a.name, b.name);
    return c != 0 ? c < 0 : found[size_t(a.found_index)].ipv4 < found[size_t(b.found_index)].ipv4;
  });
  // Paired rows come first. Sorting moved whole rows, so known_index and found_index still point
  // into the inputs.
  paired.insert(paired.end(), others.begin(), others.end());
  return paired;
}

std::u16string found_address(const DiscoveredHost &host) {
  std::u16string out = to_wide(discovery_ip_string(host.ipv4));
  if (host.port != kHostPort) out.append(u":").append(dec(host.port));
  return out;
}

std::u16string host_row_status(const HostRow &row, const std::vector<DiscoveredHost> &found) {
  if (!row.paired) return u"Not paired";
  // A found_index that is missing or out of range reads as Offline, not as an error.
  if (row.found_index < 0 || size_t(row.found_index) >= found.size()) return u"Offline";
  return found[size_t(row.found_index)].in_use ? u"Online \u00B7 in use" : u"Online";
}

std::u16string host_row_detail(const HostRow &row, const tesk_host_list &known,
                               const std::vector<DiscoveredHost> &found, uint64_t now) {
  std::u16string out;
  const bool has_found = row.found_index >= 0 && size_t(row.found_index) < found.size();
  if (has_found) {
    const DiscoveredHost &d = found[size_t(row.found_index)];
    out = found_address(d);
    if (d.screen_width != 0 && d.screen_height != 0)
      out += kSeparator + stream_detail::size_label(d.screen_width, d.screen_height);
  }
  if (!row.paired) return out + kSeparator + u"pair it with its PIN or password";
  // A paired row whose known_index is invalid shows only the discovered part of the line.
  if (row.known_index < 0 || row.known_index >= known.count) return out;
  const tesk_known_host &h = known.entries[row.known_index];
  char code[10];
  tesk_key_code(code, h.key);
  if (!out.empty()) out += kSeparator;
  out += to_wide(code);
  // The last-connected time is shown only when the host did not answer the search, since an online
  // host shows its address instead.
  if (!has_found) out += kSeparator + last_seen_text(now, h.last_connected);
  return out;
}

std::u16string last_seen_text(uint64_t now, uint64_t last) {
  if (last == 0) return u"never connected";
  // A time in the future and anything under one day both count as today. A gap of 100000 s gives 1
  // day, "yesterday"; 200000 s gives 2 days.
  if (last >= now || now - last < 86400) return u"last connected today";
  const uint64_t days = (now - last) / 86400;
  if (days == 1) return u"last connected yesterday";
  return u"last connected " + dec(days) + u" days ago";
}

std::u16string minutes_text(uint32_t seconds) {
  // Rounding is upward from 90 s, so 90 s gives (90+59)/60 = 2 "2 minutes". 60 to 89 s give "1
  // minute".
  if (seconds >= 90) return dec((uint64_t(seconds) + 59) / 60) + u" minutes";
  if (seconds >= 60) return u"1 minute";
  return dec(seconds == 0 ? 1 : seconds) + u" seconds";
}

std::u16string pair_fail_text(int reason, int kind, uint32_t seconds) {
  // Reasons 1 to 4 have their own texts, and any other value gets the no-answer text. kind changes
  // the text only for reason 2, where kind 2 names the password lockout and its remaining time.
  switch (reason) {
    case 1:
      return u"Wrong PIN or password. Check it on the host and try again.";
    case 2:
      if (kind == 2)
        return u"Too many wrong passwords: password pairing is locked for " + minutes_text(seconds) +
               u". The PIN shown by the host's \u201CPair a New Device\u2026\u201D still works.";
      return u"Too many wrong PINs: the host now shows a new PIN. Enter the new one.";
    case 3:
      return u"The host isn't in pairing mode. Open \u201CPair a New Device\u2026\u201D on it (or use its "
             u"password, if one is set).";
    case 4:
      return u"That key code belongs to another host. Check the code shown by the host.";
    default:
      return u"No answer from the host. Is ZaviZuviru running there, and is the address or key code right?";
  }
}
