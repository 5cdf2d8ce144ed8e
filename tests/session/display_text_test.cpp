// Display texts of path kinds, endpoints and discovered addresses.
#include <gtest/gtest.h>

#include "session/link/display_text.h"

namespace {

// Parses text into a zeroed endpoint. A parse failure is recorded as a test failure naming the
// text, but the endpoint is still returned, so the caller's own checks also run.
tesk_rv_endpoint ep(const char *text) {
  tesk_rv_endpoint e{};
  EXPECT_EQ(tesk_addr_parse(&e, text, 0), 0) << text;
  return e;
}

// IPv6 addresses get brackets only when a port follows them. A value-initialised endpoint gives an
// empty string in both forms.
TEST(DisplayText, AddrStringWithAndWithoutPort) {
  struct Case {
    const char *endpoint;
    const char *with_port;
    const char *without_port;
  } cases[] = {
      {"192.168.1.20:9876", "192.168.1.20:9876", "192.168.1.20"},
      {"[fe80::1]:9876", "[fe80::1]:9876", "fe80::1"},
      {"[2001:db8:0:1::5]:443", "[2001:db8:0:1::5]:443", "2001:db8:0:1::5"},
      {"0.0.0.0:1", "0.0.0.0:1", "0.0.0.0"},
      {"255.255.255.255:65535", "255.255.255.255:65535", "255.255.255.255"},
  };
  for (const Case &c : cases) {
    const tesk_rv_endpoint e = ep(c.endpoint);
    EXPECT_EQ(addr_string(e, true), c.with_port) << c.endpoint;
    EXPECT_EQ(addr_string(e, false), c.without_port) << c.endpoint;
  }
  const tesk_rv_endpoint empty{};
  EXPECT_EQ(addr_string(empty, true), "");
  EXPECT_EQ(addr_string(empty, false), "");
}

// Only a relay path whose endpoint is set gets "via" and the address, without its port. A null or
// value-initialised endpoint gives plain "Relay". Kinds outside the known set, such as 0 and 9,
// give "-".
TEST(DisplayText, PathLabelNamesTheRelayOnlyForARelayPathWithAKnownServer) {
  const tesk_rv_endpoint relay = ep("203.0.113.5:9877");
  const tesk_rv_endpoint relay6 = ep("[2001:db8::7]:9877");
  const tesk_rv_endpoint empty{};
  EXPECT_EQ(path_label(TESK_PATH_RELAY, &relay), u"Relay via 203.0.113.5");
  EXPECT_EQ(path_label(TESK_PATH_RELAY, &relay6), u"Relay via 2001:db8::7");
  EXPECT_EQ(path_label(TESK_PATH_RELAY, nullptr), u"Relay");
  EXPECT_EQ(path_label(TESK_PATH_RELAY, &empty), u"Relay");
  EXPECT_EQ(path_label(TESK_PATH_DIRECT, &relay), u"Direct");
  EXPECT_EQ(path_label(TESK_PATH_LAN, nullptr), u"LAN");
  EXPECT_EQ(path_label(TESK_PATH_P2P, nullptr), u"P2P");
  EXPECT_EQ(path_label(TESK_PATH_WEB, nullptr), u"Web");
  EXPECT_EQ(path_label(9, nullptr), u"-");
  EXPECT_EQ(path_label(0, nullptr), u"-");
}

// The most significant byte is printed first: 0xC0A80114 splits into C0, A8, 01, 14, which gives
// 192.168.1.20.
TEST(DisplayText, DiscoveryAddressIsDottedMostSignificantByteFirst) {
  EXPECT_EQ(discovery_ip_string(0xC0A80114u), "192.168.1.20");
  EXPECT_EQ(discovery_ip_string(0), "0.0.0.0");
  EXPECT_EQ(discovery_ip_string(0xFFFFFFFFu), "255.255.255.255");
  EXPECT_EQ(discovery_ip_string(0x0A000001u), "10.0.0.1");
}

}  // namespace
