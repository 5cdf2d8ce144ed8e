/*
 * Tests the endpoint functions: parsing text into a tesk_rv_endpoint and formatting it back,
 * refusal of malformed text, cut output, classification into private, Tailscale, web and path
 * kinds, path names and datagram sizes, and equality. The helpers format and parsed wrap the C
 * calls, so each table row needs only its text and expected values. Every table test tags a
 * failing check with the input text, so one bad row does not hide the others.
 */
#include <gtest/gtest.h>
#include <tesk.h>

#include <cstring>
#include <string>

namespace {

// The 64-byte buffer holds the longest canonical form, eight four-digit groups plus brackets and a
// five-digit port (47 characters).
std::string format(const tesk_rv_endpoint &ep) {
  char buf[64];
  tesk_addr_format(buf, sizeof buf, &ep);
  return buf;
}

// A failed parse is recorded as a non-fatal expectation, and the endpoint is still returned so the
// rest of the row is checked. The default port 9876 is the one the tables expect when the text
// gives none.
tesk_rv_endpoint parsed(const char *text, uint16_t default_port = 9876) {
  tesk_rv_endpoint ep;
  EXPECT_EQ(tesk_addr_parse(&ep, text, default_port), 0) << text;
  return ep;
}

TEST(EndpointParse, AcceptedFormsFormatBackCanonically) {
  struct Case {
    const char *text;
    int family;
    uint16_t port;
    const char *formatted;
  };
  const Case cases[] = {
      {"192.168.1.5", 4, 9876, "192.168.1.5:9876"},
      {"192.168.1.5:80", 4, 80, "192.168.1.5:80"},
      {"010.001.000.255:65535", 4, 65535, "10.1.0.255:65535"},  // leading zeros are decimal
      {"0.0.0.0", 4, 9876, "0.0.0.0:9876"},
      {"fe80::1", 6, 9876, "[fe80::1]:9876"},
      {"[fe80::1]:5000", 6, 5000, "[fe80::1]:5000"},
      {"[FE80:0000::0001]", 6, 9876, "[fe80::1]:9876"},
      {"::", 6, 9876, "[::]:9876"},
      {"[::]:1", 6, 1, "[::]:1"},
      {"::1", 6, 9876, "[::1]:9876"},
      {"1::", 6, 9876, "[1::]:9876"},
      {"::ffff:192.0.2.1", 6, 9876, "[::ffff:c000:201]:9876"},  // mapped: plain groups
      {"1:2:3:4:5:6:1.2.3.4", 6, 9876, "[1:2:3:4:5:6:102:304]:9876"},
      {"1:2:3:4:5:6:7::", 6, 9876, "[1:2:3:4:5:6:7:0]:9876"},    // "::" may stand for one group
      {"2001:db8:0:0:1:0:0:1", 6, 9876, "[2001:db8::1:0:0:1]:9876"},  // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", 6, 9876, "[2001:db8:0:1:1:1:1:1]:9876"},
      {"1:0:0:2:0:0:0:3", 6, 9876, "[1:0:0:2::3]:9876"},  // the longer run wins
      {"0:0:0:0:0:0:0:0", 6, 9876, "[::]:9876"},
  };
  for (const Case &c : cases) {
    tesk_rv_endpoint ep = parsed(c.text);
    EXPECT_EQ(ep.family, c.family) << c.text;
    EXPECT_EQ(ep.port, c.port) << c.text;
    EXPECT_EQ(format(ep), c.formatted) << c.text;
  }
  // A mapped address is kept as a family-6 endpoint whose 16 bytes carry the ffff marker followed
  // by the four IPv4 octets.
  tesk_rv_endpoint mapped = parsed("::ffff:1.2.3.4");
  const uint8_t want[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
  EXPECT_EQ(memcmp(mapped.addr, want, 16), 0);
}

TEST(EndpointParse, RefusedFormsLeaveTheEndpointEmpty) {
  const char *refused[] = {
      "", "192.168.1.5:0", "192.168.1.5:", "192.168.1.5:65536", "192.168.1.5:12a", "192.168.1.5:999999999999",
      "1.2.3", "1.2.3.4.5", "1.2.3.256", "1.2.3.0256", "1..3.4", " 1.2.3.4", "1.2.3.4 ", "a.b.c.d",
      "[fe80::1]x", "[fe80::1]:", "[fe80::1]:0", "[fe80::1", "[]", "[1.2.3.4]", "fe80::1%eth0",
      ":1::2", "1::2:", "1:::2", "1::2::3", ":::", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "12345::1",
      "1:2:3:4:5:6:7:1.2.3.4", "1:2:3:4:5:6:7:8::", "1:2:3:4:5:6:7::1.2.3.4", "::1.2.3.4:5", "g::1",
      "::ffff:1.2.3", "fe80::1:",
  };
  for (const char *text : refused) {
    tesk_rv_endpoint ep;
    // Filling the endpoint with 0xAB first shows that a refused parse clears the fields itself,
    // rather than leaving stale zeros in place.
    memset(&ep, 0xAB, sizeof ep);
    EXPECT_EQ(tesk_addr_parse(&ep, text, 9876), -1) << text;
    const uint8_t zeros[16] = {};
    EXPECT_TRUE(ep.family == 0 && ep.port == 0 && memcmp(ep.addr, zeros, 16) == 0) << text;
  }
  tesk_rv_endpoint ep;
  // Null text is refused like any malformed string; the endpoint's contents are not checked here.
  EXPECT_EQ(tesk_addr_parse(&ep, nullptr, 1), -1);
}

TEST(EndpointFormat, EmptyEndpointAndCutText) {
  tesk_rv_endpoint empty = {};
  EXPECT_EQ(format(empty), "-");
  char buf[8];
  memset(buf, 'x', sizeof buf);
  // A one-byte buffer gets only the terminator and the call returns 0; a zero-length buffer is
  // left untouched.
  EXPECT_EQ(tesk_addr_format(buf, 1, &empty), 0u);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(tesk_addr_format(buf, 0, &empty), 0u);
  tesk_rv_endpoint ep = parsed("[1:2:3:4:5:6:7:8]:65535");
  // The return value counts the characters actually written: an 8-byte buffer holds 7 characters
  // and the terminator, while a large buffer returns the full 23-character length.
  EXPECT_EQ(tesk_addr_format(buf, sizeof buf, &ep), 7u);
  EXPECT_STREQ(buf, "[1:2:3:");
  char big[64];
  EXPECT_EQ(tesk_addr_format(big, sizeof big, &ep), strlen("[1:2:3:4:5:6:7:8]:65535"));
}

TEST(EndpointClass, PrivateTailscaleWebAndPathKinds) {
  struct Case {
    const char *text;
    int is_private, tailscale, path;
  };
  const Case cases[] = {
      {"10.0.0.1", 1, 0, TESK_PATH_LAN},          {"127.0.0.1", 1, 0, TESK_PATH_LAN},
      {"169.254.9.9", 1, 0, TESK_PATH_LAN},       {"169.253.9.9", 0, 0, TESK_PATH_DIRECT},
      {"172.16.0.1", 1, 0, TESK_PATH_LAN},        {"172.31.255.255", 1, 0, TESK_PATH_LAN},
      {"172.32.0.1", 0, 0, TESK_PATH_DIRECT},     {"192.168.0.1", 1, 0, TESK_PATH_LAN},
      {"8.8.8.8", 0, 0, TESK_PATH_DIRECT},        {"100.64.0.1", 0, 1, TESK_PATH_DIRECT},
      {"100.127.255.255", 0, 1, TESK_PATH_DIRECT}, {"100.128.0.1", 0, 0, TESK_PATH_DIRECT},
      {"100.63.0.1", 0, 0, TESK_PATH_DIRECT},     {"0.0.0.7", 0, 0, TESK_PATH_WEB},
      {"::1", 1, 0, TESK_PATH_LAN},               {"::2", 0, 0, TESK_PATH_DIRECT},
      {"fc00::1", 1, 0, TESK_PATH_LAN},           {"fdff::1", 1, 0, TESK_PATH_LAN},
      {"fe80::1", 1, 0, TESK_PATH_LAN},           {"febf::1", 1, 0, TESK_PATH_LAN},
      {"fec0::1", 0, 0, TESK_PATH_DIRECT},        {"2001:db8::1", 0, 0, TESK_PATH_DIRECT},
      {"fd7a:115c:a1e0::1", 1, 1, TESK_PATH_DIRECT}, {"fd7a:115c:a1e1::1", 1, 0, TESK_PATH_LAN},
      {"::ffff:10.0.0.1", 0, 0, TESK_PATH_DIRECT},
  };
  for (const Case &c : cases) {
    tesk_rv_endpoint ep = parsed(c.text);
    EXPECT_EQ(tesk_addr_is_private(&ep), c.is_private) << c.text;
    EXPECT_EQ(tesk_addr_is_tailscale(&ep), c.tailscale) << c.text;
    EXPECT_EQ(tesk_addr_path_class(&ep), c.path) << c.text;
  }
  tesk_rv_endpoint empty = {};
  // An empty endpoint falls back to the Direct path kind.
  EXPECT_EQ(tesk_addr_path_class(&empty), TESK_PATH_DIRECT);
  EXPECT_EQ(tesk_addr_is_web(nullptr), 0);

  tesk_rv_endpoint web;
  tesk_addr_make_web(&web, 0xAB123456, 7);
  EXPECT_EQ(format(web), "0.18.52.86:7");
  EXPECT_EQ(tesk_addr_is_web(&web), 1);
  EXPECT_EQ(tesk_addr_path_class(&web), TESK_PATH_WEB);
}

TEST(EndpointPath, NamesAndSizes) {
  // Kinds 0 and 6 both name "-", as does the out-of-range -1.
  const char *names[] = {"-", "LAN", "Direct", "P2P", "Relay", "Web", "-"};
  for (int kind = 0; kind <= 6; ++kind) EXPECT_STREQ(tesk_path_name(kind), names[kind]);
  EXPECT_STREQ(tesk_path_name(-1), "-");
  // Only LAN gets the larger 1400-byte datagram. Every other kind, including 0 and the unknown 99,
  // gets 1200. The payload is 24 bytes less in both cases.
  EXPECT_EQ(tesk_path_max_datagram(TESK_PATH_LAN), 1400);
  EXPECT_EQ(tesk_path_payload(TESK_PATH_LAN), 1376);
  for (int kind : {0, 2, 3, 4, 5, 99}) {
    EXPECT_EQ(tesk_path_max_datagram(kind), 1200);
    EXPECT_EQ(tesk_path_payload(kind), 1176);
  }
}

TEST(EndpointEqual, ComparesOnlyTheBytesOfTheFamily) {
  // Byte 10 lies outside an IPv4 address, so changing it keeps the endpoints equal. For an IPv6
  // endpoint the same byte is part of the address and makes them differ.
  tesk_rv_endpoint a = parsed("1.2.3.4:5"), b = a;
  b.addr[10] = 9;  // outside the IPv4 address
  EXPECT_EQ(tesk_rv_endpoint_equal(&a, &b), 1);
  b.port = 6;
  EXPECT_EQ(tesk_rv_endpoint_equal(&a, &b), 0);
  tesk_rv_endpoint c = parsed("[::1]:5"), d = c;
  d.addr[10] = 9;
  EXPECT_EQ(tesk_rv_endpoint_equal(&c, &d), 0);
  // The match ignores case, but strings of different length never match.
  EXPECT_EQ(conn_strieq("Relay.Example", "rELAY.example"), 1);
  EXPECT_EQ(conn_strieq("relay", "relay2"), 0);
}

}  // namespace
