/*
 * Covers relay server records and the relay list. A relay link is the scheme, a host, an optional
 * port and a percent-encoded key after '#'. The tests parse and format links, name and compare
 * records, add to and remove from a list capped at eight, and load and save the list text, which
 * begins with a version line. key_of and link_of turn a record's key and its formatted link into
 * strings. server builds a record through tesk_relay_server_set and fails the test if the record
 * is refused. A link with no port gets 9877. A literal IP address fills the record's endpoint
 * while it is parsed, but a name leaves the endpoint's family at 0.
 */
#include <gtest/gtest.h>
#include <tesk.h>

#include <cstring>
#include <string>

namespace {

// The key is raw bytes with an explicit key_len, so the string is built with that length and keeps
// any zero bytes inside it.
std::string key_of(const tesk_relay_server &s) { return std::string(reinterpret_cast<const char *>(s.key), s.key_len); }

std::string link_of(const tesk_relay_server &s) {
  char buf[800];
  // The formatter returns the number of bytes it wrote, or 0 on failure, which gives an empty
  // string.
  size_t n = tesk_relay_link_format(buf, sizeof buf, &s);
  return std::string(buf, n);
}

tesk_relay_server server(const std::string &host, uint16_t port, const std::string &key) {
  tesk_relay_server s;
  EXPECT_EQ(tesk_relay_server_set(&s, host.c_str(), port, reinterpret_cast<const uint8_t *>(key.data()), key.size()),
            0)
      << host;
  return s;
}

TEST(RelayLink, AcceptedLinks) {
  struct Case {
    const char *link;
    const char *host;
    uint16_t port;
    std::string key;
    int family;
  };
  // The cases show that the scheme is matched ignoring case, whitespace around the link is
  // trimmed, a '/' may come before '#', %XX escapes in the key are decoded (including %00), and a
  // name gets family 0 while an IPv4 or bracketed IPv6 literal gets family 4 or 6.
  const Case cases[] = {
      {"zavizuviru-relay://relay.example.net#abc", "relay.example.net", 9877, "abc", 0},
      {"ZaviZuviru-RELAY://relay.example.net:1234/#k", "relay.example.net", 1234, "k", 0},
      {"  zavizuviru-relay://r_1.example:65535#%41%6a!~\t\r\n", "r_1.example", 65535, "Aj!~", 0},
      {"zavizuviru-relay://203.0.113.7:9000#key", "203.0.113.7", 9000, "key", 4},
      {"zavizuviru-relay://[2001:db8::7]:5000#key", "2001:db8::7", 5000, "key", 6},
      {"zavizuviru-relay://[::1]/#key", "::1", 9877, "key", 6},
      {"zavizuviru-relay://localhost#%00%23%25%20", "localhost", 9877, std::string("\0#% ", 4), 0},
      {"zavizuviru-relay://a#x", "a", 9877, "x", 0},
      {"zavizuviru-relay://x.1a#x", "x.1a", 9877, "x", 0},
  };
  for (const Case &c : cases) {
    tesk_relay_server s;
    ASSERT_EQ(tesk_relay_link_parse(&s, c.link), 0) << c.link;
    EXPECT_STREQ(s.host, c.host);
    EXPECT_EQ(s.port, c.port) << c.link;
    EXPECT_EQ(s.endpoint.family, c.family) << c.link;
    EXPECT_EQ(key_of(s), c.key) << c.link;
    // Only literals have an endpoint, so only for them must its port match the record's port.
    if (c.family) {
      EXPECT_EQ(s.endpoint.port, c.port);
    }
  }
}

TEST(RelayLink, RefusedLinksLeaveTheRecordAlone) {
  // 128 key bytes is the limit. Appending "k", or "%41" which decodes to one byte, makes 129, so
  // both are refused.
  const std::string key128(128, 'k');
  // The refused links cover: an empty or missing key; raw spaces, control bytes or non-ASCII bytes
  // in the key; broken escapes; a second '#'; a port that is 0, over 65535, has leading zeros, is
  // empty or is not all digits; a missing host; brackets around a name or an address with a zone;
  // user info, a path or a query; labels that start or end with '-', or that are empty; bad dotted
  // quads; a 64-character label; a single slash; another scheme; IPv6 without brackets; and a
  // 254-character host.
  const std::string refused[] = {
      "", "zavizuviru-relay://relay.example.net", "zavizuviru-relay://relay.example.net#",
      "zavizuviru-relay://relay.example.net#" + key128 + "k", "zavizuviru-relay://relay.example.net#" + key128 + "%41",
      "zavizuviru-relay://relay.example.net#a b", "zavizuviru-relay://relay.example.net#a%4",
      "zavizuviru-relay://relay.example.net#a%zz", "zavizuviru-relay://relay.example.net#a#b",
      "zavizuviru-relay://relay.example.net#a\x01", "zavizuviru-relay://relay.example.net#\xC3\xA9",
      "zavizuviru-relay://relay.example.net:0#k", "zavizuviru-relay://relay.example.net:65536#k",
      "zavizuviru-relay://relay.example.net:009877#k", "zavizuviru-relay://relay.example.net:#k",
      "zavizuviru-relay://relay.example.net:12a#k", "zavizuviru-relay://#k", "zavizuviru-relay://:9877#k",
      "zavizuviru-relay://[relay]:1#k", "zavizuviru-relay://[::1]x#k", "zavizuviru-relay://[::1#k",
      "zavizuviru-relay://[::1]:#k", "zavizuviru-relay://[fe80::1%25eth0]#k", "zavizuviru-relay://user@host#k",
      "zavizuviru-relay://host/path#k", "zavizuviru-relay://host?x#k", "zavizuviru-relay://host//#k",
      "zavizuviru-relay://-host#k", "zavizuviru-relay://host-.example#k", "zavizuviru-relay://a..b#k",
      "zavizuviru-relay://.a#k", "zavizuviru-relay://a.#k", "zavizuviru-relay://1.2.3.256#k",
      "zavizuviru-relay://1.2.3#k", "zavizuviru-relay://ho st#k", "zavizuviru-relay:// host#k",
      "zavizuviru-relay://" + std::string(64, 'a') + "#k", "zavizuviru-relay:/host#kkkkk",
      "https://relay.example#k", "zavizuviru-relay://1:2:3#k",
      "zavizuviru-relay://" + std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a') + "." +
          std::string(62, 'a') + "#k",  // 254-character host
  };
  for (const std::string &link : refused) {
    tesk_relay_server s;
    // The record is filled with 0x5C first, so any partial write by a refused parse would change
    // port away from 0x5C5C.
    memset(&s, 0x5C, sizeof s);
    EXPECT_EQ(tesk_relay_link_parse(&s, link.c_str()), -1) << link;
    EXPECT_EQ(s.port, 0x5C5C) << link;
  }
  // 253 characters is the longest host.
  std::string host = std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a') + "." +
                     std::string(61, 'a');
  tesk_relay_server s;
  // The host is 63+1+63+1+63+1+61 = 253 characters, and it is accepted.
  EXPECT_EQ(tesk_relay_link_parse(&s, ("zavizuviru-relay://" + host + "#k").c_str()), 0);
}

TEST(RelayLink, FormatThenParseGivesTheRecordBack) {
  std::string all_bytes;
  // 128 odd byte values from 1 to 255, with one set to zero, cover high bytes and an embedded zero
  // in the key.
  for (int i = 0; i < 128; ++i) all_bytes += char(i * 2 + 1);
  all_bytes[5] = '\0';
  // Port 0 given to set becomes 9877, as SetNameAndSame shows. A host written with spaces and
  // brackets must come back equal to what set stored. A 253-character host with 128 '#' bytes,
  // each escaped to three characters, must still fit in TESK_RELAY_LINK_MAX.
  const tesk_relay_server records[] = {
      server("relay.example.net", 0, "0123456789abcdef0123456789abcdef0123456789abcdef"),
      server("  [2001:db8::1]  ", 1, std::string("#% \0~", 5)),
      server("198.51.100.3", 65535, all_bytes),
      server(std::string(63, 'b') + "." + std::string(63, 'b') + "." + std::string(63, 'b') + "." +
                 std::string(61, 'b'),
             65535, std::string(128, '#')),
  };
  for (const tesk_relay_server &r : records) {
    std::string link = link_of(r);
    ASSERT_FALSE(link.empty()) << r.host;
    EXPECT_LE(link.size(), TESK_RELAY_LINK_MAX);
    tesk_relay_server back;
    ASSERT_EQ(tesk_relay_link_parse(&back, link.c_str()), 0) << link;
    EXPECT_STREQ(back.host, r.host);
    EXPECT_EQ(back.port, r.port);
    EXPECT_EQ(key_of(back), key_of(r));
    EXPECT_TRUE(tesk_rv_endpoint_equal(&back.endpoint, &r.endpoint));
  }
  // Space and '#' are escaped, but letters, digits and -._~ are not. The port is always written
  // out.
  EXPECT_EQ(link_of(server("h", 0, " #A-._~z")), "zavizuviru-relay://h:9877#%20%23A-._~z");
  EXPECT_EQ(link_of(server("[::1]", 5, "k")), "zavizuviru-relay://[::1]:5#k");

  // The capacity needed is three bytes a key byte plus the scheme, host part and 2.
  tesk_relay_server r = server("h", 1, "abc");  // host part "h:1"
  char buf[64];
  // The required capacity is 9 for the three key bytes at three each, 19 for the scheme, 3 for
  // "h:1", and 2 for '#' and the terminator, making 33. The link itself is 19+3+1+3 = 26 bytes.
  // The worst case is reserved even though "abc" needs no escapes, so a capacity of 32 gives 0.
  EXPECT_EQ(tesk_relay_link_format(buf, 9 + 19 + 3 + 2, &r), 26u);
  EXPECT_EQ(tesk_relay_link_format(buf, 9 + 19 + 3 + 1, &r), 0u);
  tesk_relay_server bad = r;
  bad.key_len = 0;
  // A record with no key or with port 0 is not formatted.
  EXPECT_EQ(tesk_relay_link_format(buf, sizeof buf, &bad), 0u);
  bad = r;
  bad.port = 0;
  EXPECT_EQ(tesk_relay_link_format(buf, sizeof buf, &bad), 0u);
}

TEST(RelayServer, SetNameAndSame) {
  tesk_relay_server s;
  const uint8_t k[1] = {'k'};
  // set refuses a bracketed host that is not an address, a key of length 0, a null key and an
  // empty host.
  EXPECT_EQ(tesk_relay_server_set(&s, "[relay]", 1, k, 1), -1);
  EXPECT_EQ(tesk_relay_server_set(&s, "relay", 1, k, 0), -1);
  EXPECT_EQ(tesk_relay_server_set(&s, "relay", 1, nullptr, 1), -1);
  EXPECT_EQ(tesk_relay_server_set(&s, "", 1, k, 1), -1);
  tesk_relay_server a = server("[fe80::9]", 0, "k");
  char name[64];
  // The name is host:port, with brackets kept around an IPv6 host, and the call returns its length
  // without the terminator.
  EXPECT_EQ(tesk_relay_server_name(name, sizeof name, &a), strlen("[fe80::9]:9877"));
  EXPECT_STREQ(name, "[fe80::9]:9877");
  // With capacity 5 the name is cut to four characters plus the terminator, and 4 is returned,
  // which is the length written rather than the length needed. Capacity 0 writes nothing and
  // returns 0.
  EXPECT_EQ(tesk_relay_server_name(name, 5, &a), 4u);
  EXPECT_STREQ(name, "[fe8");
  EXPECT_EQ(tesk_relay_server_name(name, 0, &a), 0u);
  EXPECT_EQ(tesk_relay_server_same(&a, &a), 1);
  tesk_relay_server b = server("Relay.Example", 7, "x"), c = server("relay.example", 7, "y"),
                    d = server("relay.example", 8, "x");
  // Two records count as the same server when their hosts match ignoring case and their ports
  // match. Keys are not compared.
  EXPECT_EQ(tesk_relay_server_same(&b, &c), 1);
  EXPECT_EQ(tesk_relay_server_same(&b, &d), 0);
}

TEST(RelayConfig, AddReplacesSameServerAndStopsAtEight) {
  tesk_relay_config cfg = {};
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i);
    tesk_relay_server s = server(std::string("relay").append(n).append(".example"), 9877, std::string("k").append(n));
    // add returns the index the record landed at, which here is the next free slot.
    EXPECT_EQ(tesk_relay_config_add(&cfg, &s), i);
  }
  tesk_relay_server ninth = server("relay8.example", 9877, "k");
  EXPECT_EQ(tesk_relay_config_add(&cfg, &ninth), -1);
  EXPECT_EQ(cfg.count, 8);
  // Same host ignoring case and same port: replaced in place, even in a full list.
  tesk_relay_server again = server("RELAY3.example", 9877, "new key");
  // The replacement also takes the new host spelling and the new key.
  EXPECT_EQ(tesk_relay_config_add(&cfg, &again), 3);
  EXPECT_EQ(key_of(cfg.servers[3]), "new key");
  EXPECT_STREQ(cfg.servers[3].host, "RELAY3.example");

  // A resolved endpoint of a named server survives; a literal's own endpoint wins.
  tesk_relay_server named = server("relay0.example", 9877, "k");
  // The endpoint is set by hand, as a resolver would set it for the named host.
  ASSERT_EQ(tesk_addr_parse(&named.endpoint, "192.0.2.9:9877", 0), 0);
  EXPECT_EQ(tesk_relay_config_add(&cfg, &named), 0);
  EXPECT_EQ(cfg.servers[0].endpoint.family, 4);

  tesk_relay_server broken = named;
  // A host starting with '-' fails host validation, so add refuses the record.
  broken.host[0] = '-';
  EXPECT_EQ(tesk_relay_config_add(&cfg, &broken), -1);

  // An index equal to count is out of range. Removing index 0 shifts the later entries down by one
  // and clears the freed last slot's host and key.
  EXPECT_EQ(tesk_relay_config_remove(&cfg, 8), -1);
  EXPECT_EQ(tesk_relay_config_remove(&cfg, 0), 0);
  EXPECT_EQ(cfg.count, 7);
  EXPECT_STREQ(cfg.servers[0].host, "relay1.example");
  EXPECT_STREQ(cfg.servers[6].host, "relay7.example");
  const tesk_relay_server zero = {};
  EXPECT_EQ(memcmp(cfg.servers[7].key, zero.key, sizeof zero.key), 0);
  EXPECT_EQ(cfg.servers[7].host[0], '\0');
  // add_link parses the link and then adds the record like add, so it lands in free slot 7. Text
  // that is not a link gives -1.
  EXPECT_EQ(tesk_relay_config_add_link(&cfg, "zavizuviru-relay://relay9.example#z"), 7);
  EXPECT_EQ(tesk_relay_config_add_link(&cfg, "not a link"), -1);
}

std::string list_text(int servers, const char *eol = "\n") {
  // The first line is the version header, followed by one link per server, each ending with eol.
  std::string t = std::string("zavizuviru-relays-v1") + eol;
  for (int i = 0; i < servers; ++i) t += "zavizuviru-relay://r" + std::to_string(i) + ".example#key" + eol;
  return t;
}

TEST(RelayConfig, LoadTexts) {
  struct Case {
    std::string text;
    int rc, count;
  };
  // A header with no servers loads as an empty list. CRLF, blank lines and surrounding whitespace
  // are accepted, and a repeated server replaces the earlier one even when the list is full. Any
  // bad line refuses the whole text with count 0, with no partial list. Bad lines include a ninth
  // distinct server, a key far over 128 bytes, an embedded zero byte, another version, an
  // upper-case header, a leading blank line and empty text.
  const Case cases[] = {
      {"zavizuviru-relays-v1", 0, 0},
      {"zavizuviru-relays-v1\n", 0, 0},
      {list_text(3), 0, 3},
      {list_text(8, "\r\n"), 0, 8},
      {"  zavizuviru-relays-v1 \n\n   \n\tzavizuviru-relay://a.example#k  \n", 0, 1},
      {list_text(2) + "zavizuviru-relay://R1.EXAMPLE:9877#other", 0, 2},  // replaces r1
      {list_text(8) + "zavizuviru-relay://r5.example#other\n", 0, 8},     // a repeat in a full list
      {list_text(9), -1, 0},
      {list_text(2) + "garbage\n", -1, 0},
      {list_text(2) + "zavizuviru-relay://a.example#" + std::string(700, 'k') + "\n", -1, 0},
      {list_text(1) + std::string("zavizuviru-relay://a.example#k\0\n", 32), -1, 0},
      {"zavizuviru-relays-v2\n", -1, 0},
      {"ZAVIZUVIRU-RELAYS-V1\n", -1, 0},
      {"\nzavizuviru-relays-v1\n", -1, 0},
      {"", -1, 0},
  };
  for (const Case &c : cases) {
    tesk_relay_config cfg;
    // cfg is filled with 0x33 so that count 0 after a failure shows the load cleared it.
    memset(&cfg, 0x33, sizeof cfg);
    EXPECT_EQ(tesk_relay_config_load(&cfg, c.text.data(), c.text.size()), c.rc) << c.text;
    EXPECT_EQ(cfg.count, c.count) << c.text;
  }
  tesk_relay_config cfg;
  std::string t = list_text(2) + "zavizuviru-relay://R1.EXAMPLE:9877#other";
  ASSERT_EQ(tesk_relay_config_load(&cfg, t.data(), t.size()), 0);
  EXPECT_EQ(key_of(cfg.servers[1]), "other");
  // Null text with a non-zero length is refused.
  EXPECT_EQ(tesk_relay_config_load(&cfg, nullptr, 5), -1);
}

TEST(RelayConfig, SaveAndLoadRoundTrip) {
  tesk_relay_config cfg = {};
  tesk_relay_config_add_link(&cfg, "zavizuviru-relay://[2001:db8::5]:7000#%00%FF%23");
  tesk_relay_config_add_link(&cfg, "zavizuviru-relay://relay.example#plain");
  char buf[2048];
  size_t n = tesk_relay_config_save(&cfg, buf, sizeof buf);
  // Each server is saved as its formatted link, so a default port is written out as 9877.
  EXPECT_EQ(std::string(buf, n),
            "zavizuviru-relays-v1\nzavizuviru-relay://[2001:db8::5]:7000#%00%FF%23\n"
            "zavizuviru-relay://relay.example:9877#plain\n");
  // The output ends with a terminator that is not counted in the returned length.
  EXPECT_EQ(buf[n], '\0');
  tesk_relay_config back;
  ASSERT_EQ(tesk_relay_config_load(&back, buf, n), 0);
  ASSERT_EQ(back.count, 2);
  EXPECT_EQ(key_of(back.servers[0]), std::string("\0\xFF#", 3));

  // Too small: nothing usable is left behind.
  memset(buf, 'x', sizeof buf);
  // 21 is the length of the header line alone, leaving no room for the terminator. Capacity n is
  // still one short, and the failed save zeroes the bytes it was given.
  EXPECT_EQ(tesk_relay_config_save(&cfg, buf, 21), 0u);
  EXPECT_EQ(tesk_relay_config_save(&cfg, buf, n), 0u);
  EXPECT_EQ(std::string(buf, n), std::string(n, '\0'));
  EXPECT_EQ(tesk_relay_config_save(&cfg, buf, n + 1), n);
  // A null config saves only the header line, which needs 22 bytes with the terminator and returns
  // 21.
  EXPECT_EQ(tesk_relay_config_save(nullptr, buf, 22), 21u);
  EXPECT_STREQ(buf, "zavizuviru-relays-v1\n");
}

TEST(RelayConfig, LoadStoredStates) {
  tesk_relay_config cfg;
  std::string t = list_text(2);
  // The last argument picks the source. 1 loads the given text, while -1 and 2 are refused and
  // leave an empty list.
  EXPECT_EQ(tesk_relay_config_load_stored(&cfg, t.data(), t.size(), 1), 0);
  EXPECT_EQ(cfg.count, 2);
  EXPECT_EQ(tesk_relay_config_load_stored(&cfg, t.data(), t.size(), -1), -1);
  EXPECT_EQ(cfg.count, 0);
  EXPECT_EQ(tesk_relay_config_load_stored(&cfg, t.data(), t.size(), 2), -1);
  EXPECT_EQ(cfg.count, 0);

  // Nothing stored: the text is ignored and the built-in server (a build
  // setting; a build without a network key has none) is the whole list.
  tesk_relay_config a, b;
  int rc = tesk_relay_config_load_stored(&a, t.data(), t.size(), 0);
  // With 0 the outcome does not depend on the text, so valid text and junk give the same result.
  EXPECT_EQ(tesk_relay_config_load_stored(&b, "junk", 4, 0), rc);
  if (rc == 0) {
    ASSERT_EQ(a.count, 1);
    EXPECT_STREQ(a.servers[0].host, b.servers[0].host);
    EXPECT_GE(a.servers[0].key_len, 1u);
  } else {
    EXPECT_EQ(a.count, 0);
  }
}

}  // namespace
