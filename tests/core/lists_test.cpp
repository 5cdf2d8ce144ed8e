/*
 * Tests name cleaning, the stored identity, the client and host lists with their line-based text
 * formats, and device links. Each list text is a header line, then one line per entry: the
 * 64-digit hex key, numeric fields, then the name. An optional tab and custom=1 mark a name the
 * user chose. Names are cleaned on add, rename, announce, put and load, so control and
 * direction-override characters become spaces and at most 63 bytes remain. A fake clock makes the
 * saved times known in advance.
 */
#include <gtest/gtest.h>
#include <tesk.h>

#include <cstring>
#include <string>

#include "support/fakes.h"

namespace {

// The 64-byte buffer is the most the cleaner fills: 63 bytes of text plus the NUL.
std::string clean(const std::string &s) {
  char out[64];
  conn_clean_name(out, s.c_str());
  return out;
}

// Builds a key of 64 copies of one hex digit, taken from the low four bits of fill. For example,
// hex_key(1) and hex_key(17) are both 64 ones.
std::string hex_key(uint8_t fill) { return std::string(64, "0123456789abcdef"[fill & 15]); }

TEST(Names, CleaningTable) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string in, out;
  };
  // Each control, override or isolate character becomes one space, while no-break and zero-width
  // spaces are kept. A multi-byte character is never cut: 61 a's plus a 2-byte character make 63
  // bytes and fit, while 62 plus 2 would make 64, so that character is dropped whole.
  const Case cases[] = {
      {"Office PC", "Office PC"},
      {"tab\there\nnew\rline\x7F", "tab here new line "},
      {std::string(64, 'a'), std::string(63, 'a')},
      {std::string(62, 'a') + e_acute, std::string(62, 'a')},            // cut inside the character: dropped
      {std::string(61, 'a') + e_acute + "b", std::string(61, 'a') + e_acute},
      {std::string(60, 'a') + "\xE2\x82\xAC" + "x", std::string(60, 'a') + "\xE2\x82\xAC"},
      {std::string(61, 'a') + "\xF0\x9F\x98\x80", std::string(61, 'a')},
      {"evil\xE2\x80\xAEgnp.exe", "evil gnp.exe"},                       // right-to-left override
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "    "},
      {"a\xE2\x81\xA6" "b\xE2\x81\xA9", "a b "},                       // isolates
      {"c1\xC2\x85" "x\xC2\x9F", "c1 x "},                             // C1 controls
      {"keep\xC2\xA0\xE2\x80\x8B\xE2\x80\xAF", "keep\xC2\xA0\xE2\x80\x8B\xE2\x80\xAF"},
      {"", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(clean(c.in), c.out) << c.in;
  // A null input gives an empty string rather than leaving the old contents.
  char out[64] = "x";
  conn_clean_name(out, nullptr);
  EXPECT_STREQ(out, "");
  // Cleaning in place is safe.
  char same[64] = "a\tb";
  conn_clean_name(same, same);
  EXPECT_STREQ(same, "a b");
}

TEST(Identity, GenerateAndLoad) {
  zz_test::FakeRandom random(7);
  tesk_keypair kp, back;
  char hex[65];
  // Generate writes 64 hex digits from which load rebuilds the same keypair. Load reads the first
  // 64 digits in either case and ignores anything after them, but refuses a text that is short or
  // not hex.
  ASSERT_EQ(tesk_identity_generate(&kp, hex), 0);
  EXPECT_EQ(strlen(hex), 64u);
  ASSERT_EQ(tesk_identity_load(&back, hex), 0);
  EXPECT_EQ(memcmp(back.public_key, kp.public_key, 32), 0);
  std::string upper_with_tail = std::string(hex) + "\ntrailing";
  for (char &c : upper_with_tail) c = char(toupper(c));
  EXPECT_EQ(tesk_identity_load(&back, upper_with_tail.c_str()), 0);
  EXPECT_EQ(memcmp(back.secret, kp.secret, 32), 0);
  EXPECT_EQ(tesk_identity_load(&back, std::string(hex, 63).c_str()), -1);
  std::string bad = hex;
  bad[10] = 'g';
  EXPECT_EQ(tesk_identity_load(&back, bad.c_str()), -1);
  random.set_failing(true);
  EXPECT_EQ(tesk_identity_generate(&kp, hex), -1);
}

TEST(ClientList, TextRoundTripWithOddNames) {
  // The fake clock gives unix time 1700000000, which add stores as the paired time.
  zz_test::FakeClock clock(1000000, 1700000000);
  tesk_client_list list = {};
  uint8_t k1[32], k2[32], k3[32];
  memset(k1, 0x11, 32);
  memset(k2, 0x22, 32);
  memset(k3, 0x33, 32);
  // Add returns the new entry's index. The tab in the name is saved as a space.
  EXPECT_EQ(tesk_client_list_add(&list, k1, "Laptop\twith tab"), 0);
  EXPECT_EQ(tesk_client_list_add(&list, k2, ""), 1);
  EXPECT_EQ(tesk_client_list_add(&list, k3, "  spaced  name "), 2);
  // Renaming to the current name still marks it custom, which the save shows as a tab and
  // custom=1. The leading, doubled and trailing spaces are kept as typed.
  EXPECT_EQ(tesk_client_list_rename(&list, k3, "  spaced  name "), 0);
  EXPECT_EQ(list.entries[0].paired, 1700000000u);
  char buf[4096];
  size_t n = tesk_client_list_save(&list, buf, sizeof buf);
  // An empty name still leaves the space that separates it from the time.
  const std::string want = "zavizuviru-clients-v1\n" + hex_key(1) + " 1700000000 Laptop with tab\n" + hex_key(2) +
                           " 1700000000 \n" + hex_key(3) + " 1700000000   spaced  name \tcustom=1\n";
  EXPECT_EQ(std::string(buf, n), want);
  tesk_client_list back;
  ASSERT_EQ(tesk_client_list_load(&back, buf, n), 0);
  ASSERT_EQ(back.count, 3);
  EXPECT_STREQ(back.entries[0].name, "Laptop with tab");
  EXPECT_STREQ(back.entries[1].name, "");
  EXPECT_STREQ(back.entries[2].name, "  spaced  name ");
  EXPECT_EQ(back.entries[2].custom, 1);
  EXPECT_EQ(memcmp(back.entries[2].key, k3, 32), 0);
  EXPECT_EQ(tesk_client_list_save(&list, buf, n), 0u);  // no room for the NUL
}

TEST(ClientList, LoadTexts) {
  const std::string h = "zavizuviru-clients-v1";
  const std::string k = hex_key(10);
  std::string many = h + "\n";
  // The last two digits vary with i so that all 33 keys differ. That is one more entry than a list
  // holds, so the load fails.
  for (int i = 0; i < 33; ++i) many += hex_key(uint8_t(i)).substr(0, 62) + "0" + std::to_string(i % 10) + " 1 n\n";
  std::string thirty_two = h + "\n";
  for (int i = 0; i < 32; ++i) thirty_two += hex_key(uint8_t(i)) + " 1 n\n";
  struct Case {
    std::string text;
    int rc, count;
  };
  // Accepted: CRLF line ends, blank lines between entries, extra spaces before fields, a time
  // followed by junk, unknown tab fields, and text cut short by a NUL. Refused: a header with
  // anything around it, a line of only spaces, a key that is not exactly 64 hex digits, a missing
  // time or name, another list's header, and empty text.
  const Case cases[] = {
      {h, 0, 0},
      {h + "\r\n" + k + " 5 Name\r\n", 0, 1},
      {h + "\n\n" + k + " 5 a\n\n", 0, 1},
      {h + "\n   " + k + "    5 a\n", 0, 1},
      {h + "\n" + k + " 12x a\tcustom=1 other=2\n", 0, 1},
      {h + std::string("\n") + k + " 5 a\n" + std::string("\0", 1) + "garbage", 0, 1},  // a NUL ends the text
      {thirty_two, 0, 32},
      {many, -1, 33},
      {h + " \n", -1, 0},
      {" " + h + "\n", -1, 0},
      {h + "\n   \n", -1, 0},
      {h + "\n" + k + "\n", -1, 0},
      {h + "\n" + k + " 5\n", -1, 0},  // the name field is missing
      {h + "\n" + k.substr(1) + " 5 a\n", -1, 0},
      {h + "\n" + k + "0 5 a\n", -1, 0},
      {h + "\n" + k.substr(1) + "g 5 a\n", -1, 0},
      {"zavizuviru-hosts-v1\n", -1, 0},
      {"", -1, 0},
  };
  for (const Case &c : cases) {
    tesk_client_list list;
    int rc = tesk_client_list_load(&list, c.text.data(), c.text.size());
    EXPECT_EQ(rc, c.rc) << c.text;
    // count is only checked when the load succeeded.
    if (rc == 0) {
      EXPECT_EQ(list.count, c.count) << c.text;
    }
  }
  tesk_client_list list;
  // The time stops at the first non-digit, so 12x reads as 12. Everything after the single space
  // that follows it, up to the tab, is the name, so its leading spaces stay. Junk before custom=1
  // in the tab part is skipped.
  std::string t = h + "\n" + k + " 12x   two  spaces\tjunk custom=1\n";
  ASSERT_EQ(tesk_client_list_load(&list, t.data(), t.size()), 0);
  EXPECT_EQ(list.entries[0].paired, 12u);
  EXPECT_STREQ(list.entries[0].name, "  two  spaces");
  EXPECT_EQ(list.entries[0].custom, 1);
  // A name longer than the line limit, with a control byte and an override.
  std::string long_line = h + "\n" + k + " 1 " + "x\x01\xE2\x80\xAE" + std::string(600, 'y') + "\n";
  ASSERT_EQ(tesk_client_list_load(&list, long_line.data(), long_line.size()), 0);
  // The control byte and the override each become one space, and the name stops at 63 bytes: x,
  // two spaces and 60 y's.
  EXPECT_EQ(std::string(list.entries[0].name), "x  " + std::string(60, 'y'));
}

TEST(ClientList, AddRenameAnnounceRemove) {
  zz_test::FakeClock clock;
  tesk_client_list list = {};
  uint8_t a[32], b[32];
  memset(a, 1, 32);
  memset(b, 2, 32);
  // Adding a known key keeps its index and takes the new name, as long as the name is not custom.
  ASSERT_EQ(tesk_client_list_add(&list, a, "first"), 0);
  EXPECT_EQ(tesk_client_list_add(&list, a, "second"), 0);
  EXPECT_STREQ(list.entries[0].name, "second");
  EXPECT_EQ(tesk_client_list_rename(&list, a, "mine"), 0);
  // After a rename the name is custom, so adding the key again leaves the name alone.
  EXPECT_EQ(tesk_client_list_add(&list, a, "third"), 0);
  EXPECT_STREQ(list.entries[0].name, "mine");
  // An announced name never replaces a custom one, and 0 reports that nothing changed.
  EXPECT_EQ(tesk_client_list_set_announced_name(&list, a, "peer"), 0);
  // Renaming to an empty name clears custom but keeps the current name.
  EXPECT_EQ(tesk_client_list_rename(&list, a, ""), 0);
  EXPECT_EQ(list.entries[0].custom, 0);
  EXPECT_STREQ(list.entries[0].name, "mine");
  // Now the announced name is applied and cleaned, and 1 reports the change. The same name again
  // returns 0, and so does an empty announced name.
  EXPECT_EQ(tesk_client_list_set_announced_name(&list, a, "peer\xE2\x80\xAE"), 1);
  EXPECT_STREQ(list.entries[0].name, "peer ");
  EXPECT_EQ(tesk_client_list_set_announced_name(&list, a, "peer\xE2\x80\xAE"), 0);
  EXPECT_EQ(tesk_client_list_set_announced_name(&list, a, ""), 0);
  // Announce and rename both return -1 for an unknown key.
  EXPECT_EQ(tesk_client_list_set_announced_name(&list, b, "x"), -1);
  EXPECT_EQ(tesk_client_list_rename(&list, b, "x"), -1);
  ASSERT_EQ(tesk_client_list_add(&list, b, "b"), 1);
  // Remove closes the gap, so b moves down to index 0.
  EXPECT_EQ(tesk_client_list_remove(&list, a), 0);
  EXPECT_EQ(list.count, 1);
  EXPECT_EQ(tesk_client_list_find(&list, b), 0);
  EXPECT_EQ(tesk_client_list_find(&list, a), -1);
  EXPECT_EQ(tesk_client_list_remove(&list, a), -1);
  // Thirty-one more keys with distinct first bytes fill the list to 32 entries, and the next new
  // key is refused.
  for (int i = 0; i < 31; ++i) {
    uint8_t k[32] = {uint8_t(100 + i)};
    EXPECT_EQ(tesk_client_list_add(&list, k, "n"), i + 1);
  }
  uint8_t extra[32] = {99};
  EXPECT_EQ(tesk_client_list_add(&list, extra, "n"), -1);
  EXPECT_EQ(tesk_client_list_add(&list, b, "renamed"), 0);  // a known key still updates a full list
}

// strcpy needs the name to fit the name array; every name these tests pass is short.
tesk_known_host host(uint8_t fill, const char *name) {
  tesk_known_host h = {};
  memset(h.key, fill, 32);
  strcpy(h.name, name);
  return h;
}

TEST(HostList, TextRoundTripAndEndpoints) {
  tesk_host_list list = {};
  tesk_known_host a = host(0xAB, "Desk");
  a.lan_id = 0x00C0FFEE;
  // The last argument is the port used when the text has none; here it is 0.
  ASSERT_EQ(tesk_addr_parse(&a.lan, "192.168.1.20:9876", 0), 0);
  ASSERT_EQ(tesk_addr_parse(&a.direct, "[2001:db8::1]:443", 0), 0);
  a.added = 1600000000;
  a.last_connected = 1700000000;
  tesk_known_host b = host(0xCD, "");
  ASSERT_EQ(tesk_addr_parse(&b.lan, "10.0.0.2", 0), 0);  // no port
  ASSERT_EQ(tesk_addr_parse(&b.direct, "fe80::2", 0), 0);
  b.added = 5;
  b.custom = 1;
  ASSERT_EQ(tesk_host_list_put(&list, &a), 0);
  ASSERT_EQ(tesk_host_list_put(&list, &b), 1);
  char buf[4096];
  size_t n = tesk_host_list_save(&list, buf, sizeof buf);
  std::string text(buf, n);
  std::string kab, kcd;
  for (int i = 0; i < 32; ++i) kab += "ab", kcd += "cd";
  // A host line holds the key, the lan id as eight hex digits, the LAN endpoint, the direct
  // endpoint, the added time, the last connected time, then the name. An IPv6 endpoint is written
  // in brackets even with no port, while an IPv4 endpoint with no port gets no colon.
  EXPECT_EQ(text, "zavizuviru-hosts-v1\n" + kab +
                      " 00c0ffee 192.168.1.20:9876 [2001:db8::1]:443 1600000000 1700000000 Desk\n" + kcd +
                      " 00000000 10.0.0.2 [fe80::2] 5 0 \tcustom=1\n");
  tesk_host_list back;
  ASSERT_EQ(tesk_host_list_load(&back, buf, n), 0);
  ASSERT_EQ(back.count, 2);
  for (int i = 0; i < 2; ++i) {
    const tesk_known_host &x = list.entries[i], &y = back.entries[i];
    EXPECT_EQ(memcmp(x.key, y.key, 32), 0);
    EXPECT_STREQ(x.name, y.name);
    EXPECT_EQ(x.lan_id, y.lan_id);
    EXPECT_TRUE(tesk_rv_endpoint_equal(&x.lan, &y.lan));
    EXPECT_TRUE(tesk_rv_endpoint_equal(&x.direct, &y.direct));
    EXPECT_EQ(x.added, y.added);
    EXPECT_EQ(x.last_connected, y.last_connected);
    EXPECT_EQ(x.custom, y.custom);
  }
  EXPECT_EQ(back.entries[1].lan.port, 0);

  const std::string h = "zavizuviru-hosts-v1\n";
  struct Case {
    std::string line;
    int rc;
  };
  // A dash stands for no endpoint, and the lan id may be short hex in either case. Each of these
  // refuses the line: a direct endpoint with an explicit :0, a host name, a missing name, or a
  // missing time and name.
  const Case cases[] = {
      {kab + " 0 - - 1 2 n", 0},
      {kab + " 1F 1.2.3.4 - 1 2 n", 0},
      {kab + " 0 - 1.2.3.4:0 1 2 n", -1},
      {kab + " 0 - host.example 1 2 n", -1},
      {kab + " 0 - - 1 2", -1},
      {kab + " 0 - - 1", -1},
  };
  for (const Case &c : cases) {
    std::string t = h + c.line + "\r\n";
    EXPECT_EQ(tesk_host_list_load(&back, t.data(), t.size()), c.rc) << c.line;
  }
}

TEST(HostList, PutKeepsTheUsersNameAndFindsByLanId) {
  // Unix time 1234 fills added because the incoming entry has it as 0.
  zz_test::FakeClock clock(1, 1234);
  tesk_host_list list = {};
  tesk_known_host h = host(1, "Announced");
  h.lan_id = 77;
  ASSERT_EQ(tesk_host_list_put(&list, &h), 0);
  EXPECT_EQ(list.entries[0].added, 1234u);
  EXPECT_EQ(tesk_host_list_rename(&list, h.key, "Mine"), 0);
  // Put replaces the stored entry whole, so lan_id drops to 0 and added becomes 99. A custom name
  // survives, though, because the incoming entry's custom flag is 0.
  tesk_known_host update = host(1, "Other");
  update.added = 99;
  ASSERT_EQ(tesk_host_list_put(&list, &update), 0);
  EXPECT_STREQ(list.entries[0].name, "Mine");
  EXPECT_EQ(list.entries[0].custom, 1);
  EXPECT_EQ(list.entries[0].added, 99u);
  EXPECT_EQ(list.entries[0].lan_id, 0u);  // replaced whole
  // With custom set on the incoming entry, its name wins.
  update.custom = 1;
  ASSERT_EQ(tesk_host_list_put(&list, &update), 0);
  EXPECT_STREQ(list.entries[0].name, "Other");

  tesk_known_host dirty = host(2, "x");
  // Put cleans a name that has no NUL: the newline becomes a space and 63 bytes are kept, giving
  // nnn, a space and 59 n's.
  memset(dirty.name, 'n', sizeof dirty.name);  // no NUL
  dirty.name[3] = '\n';
  dirty.lan_id = 77;
  ASSERT_EQ(tesk_host_list_put(&list, &dirty), 1);
  EXPECT_EQ(std::string(list.entries[1].name), "nnn " + std::string(59, 'n'));
  EXPECT_EQ(tesk_host_list_find_lan_id(&list, 77), 1);
  // Lan id 0 finds nothing, even though entry 0 now holds lan_id 0.
  EXPECT_EQ(tesk_host_list_find_lan_id(&list, 0), -1);
  EXPECT_EQ(tesk_host_list_set_announced_name(&list, dirty.key, "New"), 1);
  // Removing index 0 moves the second host down to index 0.
  EXPECT_EQ(tesk_host_list_remove(&list, h.key), 0);
  EXPECT_EQ(tesk_host_list_find(&list, dirty.key), 0);
}

TEST(DeviceLink, ParseTable) {
  // The canonical id of a code, through the key-code parser.
  char id[10];
  ASSERT_EQ(tesk_device_id_normalize(id, "abcd-efgh"), 0);
  EXPECT_STREQ(id, "ABCD-EFGH");
  ASSERT_EQ(tesk_device_id_normalize(id, "0123 oilx"), 0);
  EXPECT_STREQ(id, "0123-011X");
  EXPECT_EQ(tesk_device_id_normalize(id, "ABCD-EFG"), -1);
  EXPECT_EQ(tesk_device_id_normalize(id, "ABCD-EFGU"), -1);

  const std::string relay = "zavizuviru-relay%3A%2F%2Frelay.example%3A7000%23k%2523ey";
  struct Case {
    std::string text;
    int rc;
    int has_relay;
  };
  const Case cases[] = {
      {"abcd-efgh", 0, 0},
      {"  ZAVIZUVIRU://DEVICE/abcdefgh/  ", 0, 0},
      {"https://example.net/app#/device/ABCD.EFGH", 0, 0},
      {"HTTP://x/#/device/abcd-efgh/?x=1", 0, 0},
      {"zavizuviru://device/ABCD-EFGH?relay=" + relay, 0, 1},
      {"zavizuviru://device/ABCD-EFGH/?a=b&relay=" + relay + "&z", 0, 1},
      {"zavizuviru://device/ABCD-EFGH?relay=&other", 0, 0},  // too short to count
      {"zavizuviru://device/ABCD-EFGH?relay=x", -1, 0},
      {"zavizuviru://device/ABCD-EFGH?relay=" + relay + "%00", -1, 0},
      {"zavizuviru://device/ABCD-EFGH?relay=" + relay + "%4", -1, 0},
      {"zavizuviru://device/ABCD-EFGH#frag", -1, 0},
      {"zavizuviru://device/ABCD-EFGH/x", -1, 0},
      {"zavizuviru://device/", -1, 0},
      {"zavizuviru://device/ABCD-EFGHJ", -1, 0},
      {"zavizuviru://device/" + std::string(24, '-') + "ABCDEFGH", -1, 0},  // id over 31 characters
      {"https://example.net/app/device/ABCDEFGH", -1, 0},
      {std::string(60, ' ') + "A B C D E F G H" + std::string(49, '-'), -1, 0},  // bare id over 63
      {"", -1, 0},
  };
  for (const Case &c : cases) {
    tesk_device_link link;
    // The 0x41 fill shows that a refused link leaves id untouched rather than cleared.
    memset(&link, 0x41, sizeof link);
    EXPECT_EQ(tesk_device_link_parse(&link, c.text.c_str()), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_STREQ(link.id, "ABCD-EFGH") << c.text;
      EXPECT_EQ(link.has_relay, c.has_relay) << c.text;
    } else {
      EXPECT_EQ(link.id[0], 0x41) << c.text;
    }
  }
  tesk_device_link link;
  // cases[4] carries the relay. Its host, port 7000 and key come out decoded, with %2523 ending up
  // as # after two rounds of percent-decoding.
  ASSERT_EQ(tesk_device_link_parse(&link, cases[4].text.c_str()), 0);
  EXPECT_STREQ(link.relay.host, "relay.example");
  EXPECT_EQ(link.relay.port, 7000);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(link.relay.key), link.relay.key_len), "k#ey");
}

TEST(DeviceLink, FormatRoundTrip) {
  char buf[2100];
  // The 29 characters need 30 bytes with the NUL, so a 29-byte buffer returns 0. An id that does
  // not parse also returns 0.
  EXPECT_EQ(tesk_device_link_format(buf, 30, "abcdefgh", nullptr), 29u);
  EXPECT_STREQ(buf, "zavizuviru://device/ABCD-EFGH");
  EXPECT_EQ(tesk_device_link_format(buf, 29, "abcdefgh", nullptr), 0u);
  EXPECT_EQ(tesk_device_link_format(buf, sizeof buf, "nope", nullptr), 0u);

  tesk_relay_server relay;
  std::string key;
  for (int i = 0; i < 128; ++i) key += char(i);  // every kind of byte, 0x00 included
  ASSERT_EQ(tesk_relay_server_set(&relay, "[2001:db8::9]", 65535, reinterpret_cast<const uint8_t *>(key.data()),
                                  key.size()),
            0);
  size_t n = tesk_device_link_format(buf, sizeof buf, "ABCD-EFGH", &relay);
  ASSERT_GT(n, 0u);
  EXPECT_LE(n, 2079u);
  tesk_device_link link;
  ASSERT_EQ(tesk_device_link_parse(&link, buf), 0);
  ASSERT_EQ(link.has_relay, 1);
  // The brackets around the IPv6 host are dropped on parse. The key holding all 128 byte values
  // comes back unchanged.
  EXPECT_STREQ(link.relay.host, "2001:db8::9");
  EXPECT_EQ(link.relay.port, 65535);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(link.relay.key), link.relay.key_len), key);

  // On a buffer one byte too small, format returns 0 and leaves all n bytes zero instead of a
  // partial link.
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(tesk_device_link_format(buf, n, "ABCD-EFGH", &relay), 0u);
  EXPECT_EQ(std::string(buf, n), std::string(n, '\0'));
}

}  // namespace
