// Candidate planning and the stream choice lists.
#include <gtest/gtest.h>

#include "app/hosts/candidates.h"
#include "app/hosts/stream_items.h"

namespace {

// Parses text into an endpoint, taking 9876 when the text names no port; a parse that does not
// return 0 fails the running test, and the zeroed endpoint is returned anyway.
tesk_rv_endpoint ep(const char *text) {
  tesk_rv_endpoint e{};
  EXPECT_EQ(tesk_addr_parse(&e, text, 9876), 0) << text;
  return e;
}

// "addr:port/class" per candidate, then "name" per name.
std::string shape(const CandidatePlan &p) {
  // Every entry ends in a space, so an empty plan gives the empty string several cases expect;
  // candidates always come before names, whatever order they were added in.
  std::string s;
  for (const Candidate &c : p.candidates) {
    char buf[64];
    tesk_addr_format(buf, sizeof buf, &c.endpoint);
    s += std::string(buf) + "/" + std::to_string(c.cls) + " ";
  }
  for (const std::string &n : p.names) s += "name " + n + " ";
  return s;
}

// Typed text is trimmed; a bare name gets the default 9876, a port must be plain digits in
// 1..65535 without leading zeros, a name over 253 characters or with a space yields nothing, and
// an address literal becomes a candidate of class 1 when private or link-local and class 2 when
// public.
TEST(Candidates, TypedText) {
  struct Case {
    std::string typed;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\r\n", ""},
      {"myhost", "name myhost:9876 "},
      {" myhost:5000\n", "name myhost:5000 "},
      {"myhost:0", ""},
      {"myhost:65536", ""},
      {"myhost:000080", ""},
      {"myhost:http", ""},
      {"my host", ""},
      {std::string(254, 'a'), ""},
      {std::string(253, 'a'), "name " + std::string(253, 'a') + ":9876 "},
      {"a.b-c_d", "name a.b-c_d:9876 "},
      {"192.168.1.20", "192.168.1.20:9876/1 "},
      {"203.0.113.7:5000", "203.0.113.7:5000/2 "},
      {"[fe80::1]:5000", "[fe80::1]:5000/1 "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.typed);
    // No known host and no discovered host are passed, so only the typed text feeds the plan.
    EXPECT_EQ(shape(build_candidates(nullptr, nullptr, c.typed, 9876)), c.want);
  }
}

// The known LAN endpoint and the discovered address name the same address and port, so they merge
// into one class 1 candidate, followed by the known direct address as class 2 and then the typed
// name.
TEST(Candidates, SourcesInOrderWithDuplicatesMerged) {
  tesk_known_host known{};
  known.lan = ep("192.168.1.20:9876");
  known.direct = ep("203.0.113.7:9000");
  DiscoveredHost found;
  found.ipv4 = 0xC0A80114;  // 192.168.1.20
  found.port = 9876;
  EXPECT_EQ(shape(build_candidates(&known, &found, "office:7000", 9876)),
            "192.168.1.20:9876/1 203.0.113.7:9000/2 name office:7000 ");

  // A zeroed known host and a discovered host with only a port give an empty plan: unset addresses
  // are skipped.
  tesk_known_host unset{};
  DiscoveredHost zero;
  zero.port = 9876;
  EXPECT_EQ(shape(build_candidates(&unset, &zero, "", 9876)), "");

  // A public address asked as class 1 is kept as class 2, a repeated endpoint keeps one entry and
  // takes the lower class, and an endpoint with port 0 is dropped.
  CandidatePlan plan;
  plan_add(&plan, ep("203.0.113.7:5000"), 2);
  plan_add(&plan, ep("203.0.113.7:5000"), 1);
  plan_add(&plan, ep("198.51.100.1:5000"), 1);  // a public address asked as LAN
  plan_add(&plan, ep("192.168.1.5:5000"), 2);
  plan_add(&plan, ep("192.168.1.5:5000"), 1);  // raised to LAN
  tesk_rv_endpoint no_port = ep("192.168.1.6");
  no_port.port = 0;
  plan_add(&plan, no_port, 1);
  EXPECT_EQ(shape(plan), "203.0.113.7:5000/2 198.51.100.1:5000/2 192.168.1.5:5000/1 ");
}

// Characters outside ASCII, such as the multiplication sign, print as '#', and the item marked as
// this monitor ends in "* " instead of " | ".
std::string labels(const std::vector<StreamItem> &items) {
  std::string s;
  for (const StreamItem &i : items) {
    for (char16_t c : i.label) s += c < 128 ? char(c) : '#';
    s += i.this_monitor ? "* " : " | ";
  }
  return s;
}

TEST(StreamItems, ResolutionLists) {
  // A monitor size that is already in the fixed list is marked in place, so the list stays at nine
  // items.
  auto a = resolution_items(2560, 1440, {2, 2560, 1440, 0});
  EXPECT_EQ(a.size(), 9u);
  EXPECT_EQ(a[0].label, u"Match this PC (2560 \u00D7 1440)");
  EXPECT_EQ(a[1].label, u"Keep Mac's resolution");
  EXPECT_EQ(a[1].stream, (StreamSettings{1, 0, 0, 0}));
  EXPECT_EQ(a[4].label, u"2560 \u00D7 1440 (this monitor)");
  EXPECT_TRUE(a[4].this_monitor);
  EXPECT_EQ(a[4].stream, (StreamSettings{2, 2560, 1440, 0}));
  EXPECT_EQ(labels(a), "Match this PC (2560 # 1440) | Keep Mac's resolution | 1280 # 720 | 1920 # 1080 | "
                       "2560 # 1440 (this monitor)* 3440 # 1440 | 3840 # 2160 | 1920 # 1200 | 2560 # 1600 | ");

  // A current size outside the fixed list is appended last; it carries no mark because it differs
  // from the monitor.
  auto b = resolution_items(1366, 768, {2, 1600, 900, 0});
  ASSERT_EQ(b.size(), 10u);
  EXPECT_EQ(b[9].stream, (StreamSettings{2, 1600, 900, 0}));
  EXPECT_EQ(b[9].label, u"1600 \u00D7 900");
  auto c = resolution_items(0, 0, {1, 0, 0, 0});
  EXPECT_EQ(c.size(), 9u);
  EXPECT_EQ(c[0].label, u"Match this PC");
  // When the appended current size equals the monitor, that appended item takes the mark.
  auto d = resolution_items(1600, 900, {2, 1600, 900, 0});
  EXPECT_EQ(d.back().label, u"1600 \u00D7 900 (this monitor)");
  EXPECT_TRUE(d.back().this_monitor);
}

// With no monitor rate the list is the five fixed rates; a monitor rate already in the list is
// marked, a current rate outside it is appended, and fps_items(60, 60) adds nothing.
TEST(StreamItems, FrameRateLists) {
  auto a = fps_items(0, 0);
  EXPECT_EQ(labels(a), "Match this PC | 60 fps | 120 fps | 144 fps | 165 fps | 240 fps | ");
  auto b = fps_items(144, 75);
  EXPECT_EQ(labels(b), "Match this PC (144 Hz) | 60 fps | 120 fps | 144 fps (this monitor)* 165 fps | 240 fps | 75 fps | ");
  EXPECT_EQ(b[3].stream, (StreamSettings{0, 0, 0, 144}));
  EXPECT_EQ(fps_items(60, 60).size(), 6u);
}

}  // namespace
