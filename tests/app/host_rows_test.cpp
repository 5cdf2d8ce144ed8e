// Host rows: merging paired and discovered hosts, their order, and the texts
// of rows, times and pairing failures.
#include <gtest/gtest.h>

#include "app/hosts/host_rows.h"

#include <cstring>

namespace {

// lan_ip is packed high byte first, like ip(), and copied into addr[0..3] in dotted order with
// family 4 and port 9876. Passing 0 leaves lan all zero, so the host has no LAN address to match
// on.
tesk_known_host paired(const char *name, uint8_t key_byte, uint32_t lan_id = 0, uint32_t lan_ip = 0) {
  tesk_known_host h{};
  std::memset(h.key, key_byte, sizeof h.key);
  std::snprintf(h.name, sizeof h.name, "%s", name);
  h.lan_id = lan_id;
  if (lan_ip != 0) {
    h.lan.family = 4;
    h.lan.port = 9876;
    h.lan.addr[0] = uint8_t(lan_ip >> 24), h.lan.addr[1] = uint8_t(lan_ip >> 16);
    h.lan.addr[2] = uint8_t(lan_ip >> 8), h.lan.addr[3] = uint8_t(lan_ip);
  }
  return h;
}

// ipv4 uses the same high-byte-first packing as ip(). A lan_id of 0 is the default and, as the
// cases show, never merges.
DiscoveredHost found(const char *name, uint32_t ip, uint32_t lan_id = 0, uint16_t port = 9876) {
  DiscoveredHost d;
  d.name = name;
  d.ipv4 = ip;
  d.lan_id = lan_id;
  d.port = port;
  return d;
}

// Packs a dotted quad high byte first; for example ip(192, 168, 1, 9) is 0xC0A80109.
constexpr uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d;
}

// Hosts are appended in the given order, so a host's position in the list is the known_index that
// shape prints.
tesk_host_list list_of(std::initializer_list<tesk_known_host> hosts) {
  tesk_host_list l{};
  for (const tesk_known_host &h : hosts) l.entries[l.count++] = h;
  return l;
}

// "P<known>/<found>" or "F<found>" per row, and the name.
std::string shape(const std::vector<HostRow> &rows) {
  std::string s;
  for (const HostRow &r : rows) {
    // A found_index of -1 on a paired row means no discovered host was merged into it.
    if (r.paired)
      s.append("P").append(std::to_string(r.known_index)).append("/").append(std::to_string(r.found_index));
    else
      s.append("F").append(std::to_string(r.found_index));
    s.append(":").append(r.name).append(" ");
  }
  return s;
}

TEST(HostRows, MergeAndOrder) {
  struct Case {
    const char *what;
    tesk_host_list known;
    std::vector<DiscoveredHost> found;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing", list_of({}), {}, ""},
      {"only the first of two with the LAN id merges",
       list_of({paired("Office", 1, 7)}),
       {found("a", ip(192, 168, 1, 9), 7), found("b", ip(192, 168, 1, 8), 7)},
       "P0/0:Office F1:b "},
      {"the LAN id rules over the address",
       list_of({paired("Office", 1, 7, ip(192, 168, 1, 9))}),
       {found("x", ip(192, 168, 1, 9), 0)},
       "P0/-1:Office F0:x "},
      {"without a LAN id the IPv4 LAN address matches",
       list_of({paired("Office", 1, 0, ip(192, 168, 1, 9))}),
       {found("x", ip(192, 168, 1, 9), 5)},
       "P0/0:Office "},
      {"neither id nor address matches nothing",
       list_of({paired("Office", 1)}),
       {found("x", 0, 0)},
       "P0/-1:Office F0:x "},
      {"an empty name shows Host and sorts under it",
       list_of({paired("", 1), paired("Zed", 2), paired("abc", 3)}),
       {},
       "P2/-1:abc P0/-1:Host P1/-1:Zed "},
      {"equal folded names keep list order",
       list_of({paired("beta", 1), paired("Alpha", 2), paired("alpha", 3)}),
       {},
       "P1/-1:Alpha P2/-1:alpha P0/-1:beta "},
      {"discovered-only ties go by address",
       list_of({}),
       {found("Mac", ip(192, 168, 1, 30)), found("Mac", ip(192, 168, 1, 4)), found("B", ip(10, 0, 0, 1))},
       "F2:B F1:Mac F0:Mac "},
      {"UTF-8 bytes compare unsigned after ASCII letters",
       list_of({paired("\xC3\xA9t\xC3\xA9", 1), paired("Zulu", 2)}),
       {},
       "P1/-1:Zulu P0/-1:\xC3\xA9t\xC3\xA9 "},
  };
  for (const Case &c : cases) {
    // Labels any failure below with the case's description.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shape(build_host_rows(c.known, c.found)), c.want);
  }
}

TEST(HostRows, StatusAndDetailTexts) {
  tesk_known_host online = paired("Office", 1, 7);
  tesk_known_host offline = paired("Den", 2);
  // This is two days before the now of 1000000 passed to host_row_detail, so the text reads "2
  // days ago". Den has no LAN id or address, so it stays unmerged and reads Offline.
  offline.last_connected = 1000000 - 2 * 86400;
  const tesk_host_list known = list_of({online, offline});
  DiscoveredHost a = found("Office", ip(192, 168, 1, 20), 7);
  a.screen_width = 2560;
  a.screen_height = 1440;
  a.in_use = true;
  // Lab's LAN id 9 matches no paired host, and its port 5000 differs from 9876. The detail text
  // therefore shows the port for Lab but the bare address for Office.
  DiscoveredHost b = found("Lab", ip(192, 168, 1, 21), 9, 5000);
  const std::vector<DiscoveredHost> f = {a, b};
  const std::vector<HostRow> rows = build_host_rows(known, f);
  // The expectations below index rows by this order, so a different order must stop the test here.
  ASSERT_EQ(shape(rows), "P1/-1:Den P0/0:Office F1:Lab ");
  char code1[10], code2[10];
  tesk_key_code(code1, online.key);
  tesk_key_code(code2, offline.key);
  // Detail parts are joined by three spaces, the dot and three spaces. The status text uses single
  // spaces around the dot.
  const std::u16string sep = u"   \u00B7   ";
  auto w = [](const char *s) { return std::u16string(s, s + std::strlen(s)); };

  // Offline paired rows show key code and last connection. Online paired rows show address, screen
  // size and key code. Unpaired rows show address and a pairing hint.
  EXPECT_EQ(host_row_status(rows[0], f), u"Offline");
  EXPECT_EQ(host_row_status(rows[1], f), u"Online \u00B7 in use");
  EXPECT_EQ(host_row_status(rows[2], f), u"Not paired");
  EXPECT_EQ(host_row_detail(rows[0], known, f, 1000000), w(code2) + sep + u"last connected 2 days ago");
  EXPECT_EQ(host_row_detail(rows[1], known, f, 1000000),
            u"192.168.1.20" + sep + u"2560 \u00D7 1440" + sep + w(code1));
  EXPECT_EQ(host_row_detail(rows[2], known, f, 1000000), u"192.168.1.21:5000" + sep + u"pair it with its PIN or password");
  // host_row_status reads in_use from the discovered list it is given, not from the row. Passing a
  // copy with in_use false drops the " · in use" suffix.
  DiscoveredHost c = a;
  c.in_use = false;
  EXPECT_EQ(host_row_status(rows[1], {c, b}), u"Online");
}

TEST(HostRows, TimeTexts) {
  const uint64_t now = 1750000000;
  struct Seen {
    uint64_t last;
    std::u16string want;
  };
  // A last time of 0 means never. A gap under 86400 seconds is today, and so is a last time in the
  // future. Whole days count down, so 30 days plus 5 seconds still reads 30 days.
  for (const Seen &c : std::vector<Seen>{{0, u"never connected"},
                                         {now - 86399, u"last connected today"},
                                         {now + 500, u"last connected today"},
                                         {now - 86400, u"last connected yesterday"},
                                         {now - 2 * 86400, u"last connected 2 days ago"},
                                         {now - 30 * 86400 - 5, u"last connected 30 days ago"}})
    EXPECT_EQ(last_seen_text(now, c.last), c.want) << c.last;

  struct Min {
    uint32_t s;
    std::u16string want;
  };
  // Below 60 the text stays in seconds and never shows 0. From 60 on it is in minutes, singular
  // only for exactly 1.
  for (const Min &c : std::vector<Min>{{0, u"1 seconds"}, {1, u"1 seconds"}, {59, u"59 seconds"}, {60, u"1 minute"},
                                       {89, u"1 minute"}, {90, u"2 minutes"}, {600, u"10 minutes"}, {601, u"11 minutes"}})
    EXPECT_EQ(minutes_text(c.s), c.want) << c.s;
}

// The first argument picks the message. For 2, the second argument separates a password lockout
// (2) from a PIN lockout (1), and the third gives the lock time through the minutes text: 600
// gives 10 minutes, 45 gives 45 seconds. Codes 5, -1 and 0 all fall back to the no-answer text.
TEST(HostRows, PairingFailureTexts) {
  EXPECT_EQ(pair_fail_text(1, 2, 0), u"Wrong PIN or password. Check it on the host and try again.");
  EXPECT_EQ(pair_fail_text(2, 2, 600),
            u"Too many wrong passwords: password pairing is locked for 10 minutes. The PIN shown by the host's "
            u"\u201CPair a New Device\u2026\u201D still works.");
  EXPECT_NE(pair_fail_text(2, 2, 45).find(u"locked for 45 seconds."), std::u16string::npos);
  EXPECT_EQ(pair_fail_text(2, 1, 600), u"Too many wrong PINs: the host now shows a new PIN. Enter the new one.");
  EXPECT_EQ(pair_fail_text(3, 0, 0), u"The host isn't in pairing mode. Open \u201CPair a New Device\u2026\u201D on it "
                                     u"(or use its password, if one is set).");
  EXPECT_EQ(pair_fail_text(4, 0, 0), u"That key code belongs to another host. Check the code shown by the host.");
  const std::u16string no_answer =
      u"No answer from the host. Is ZaviZuviru running there, and is the address or key code right?";
  EXPECT_EQ(pair_fail_text(5, 0, 0), no_answer);
  EXPECT_EQ(pair_fail_text(-1, 0, 0), no_answer);
  EXPECT_EQ(pair_fail_text(0, 0, 0), no_answer);
}

}  // namespace
