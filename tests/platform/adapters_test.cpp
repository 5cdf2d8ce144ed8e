/*
 * Checks the IPv4 adapter listing against the live system, against a fake sysfs tree, and against
 * the tesk library's enumerator. Addresses are compared in network byte order, and the library's
 * masks, held in host order, go through htonl first. The last test installs a callback adapter
 * source and checks that the library listing, the platform listing and the LAN endpoints all
 * report its entries. It removes that source before any assertion runs.
 */
#include "platform/adapters.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tesk.h>

#include <cstring>

#include "support/temp_home.h"

namespace {

// Every Linux system has a loopback interface with 127.0.0.1/8.
TEST(Adapters, ListsLoopback) {
  std::vector<platform::Ipv4Adapter> list;
  ASSERT_TRUE(platform::list_ipv4_adapters(&list));
  bool seen = false;
  for (const auto &a : list) {
    // The address is in network order, so the loopback constant goes through htonl to match on any
    // host byte order.
    if (a.address != htonl(INADDR_LOOPBACK)) continue;
    seen = true;
    EXPECT_TRUE(a.loopback);
    EXPECT_EQ(a.mask, htonl(0xFF000000u));
    EXPECT_FALSE(a.ethernet);
    EXPECT_FALSE(a.wifi);
  }
  EXPECT_TRUE(seen);
}

TEST(Adapters, ClassifiesFromSysfs) {
  // mkdtemp fills in the X's in place, so the template must be a writable array and not a string
  // literal.
  char tmpl[] = "/tmp/zz-sysfs-XXXXXX";
  std::string root = mkdtemp(tmpl);
  struct Link {
    const char *name, *type;
    const char *wireless_dir;  // nullptr: none
    bool ethernet, wifi;
  } links[] = {
      {"eth0", "1", nullptr, true, false},
      {"wlan0", "1", "wireless", false, true},
      {"wlp2s0", "1", "phy80211", false, true},
      {"lo", "772", nullptr, false, false},
      {"wwan0", "65534", nullptr, false, false},
  };
  for (const auto &l : links) {
    std::string dir = root + "/" + l.name;
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // Each link gets a type file with a trailing newline, as sysfs shows it. Wireless links also
    // get a wireless or phy80211 subdirectory, which turns a type-1 link from ethernet into wifi
    // in the expected table.
    zz_test::write_all(dir + "/type", std::string(l.type) + "\n");
    if (l.wireless_dir) {
      ASSERT_EQ(mkdir((dir + "/" + l.wireless_dir).c_str(), 0700), 0);
    }
  }
  for (const auto &l : links) {
    // Both outputs start true, so the check proves that classify_link clears them rather than
    // leaving them untouched.
    bool ethernet = true, wifi = true;
    platform::classify_link(root, l.name, &ethernet, &wifi);
    EXPECT_EQ(ethernet, l.ethernet) << l.name;
    EXPECT_EQ(wifi, l.wifi) << l.name;
  }
  bool ethernet = true, wifi = true;
  // A link with no directory under root reports neither kind.
  platform::classify_link(root, "gone0", &ethernet, &wifi);
  EXPECT_FALSE(ethernet);
  EXPECT_FALSE(wifi);
  zz_test::remove_tree(root);
}

// The library's enumerator and the platform listing are one source: every
// address the library sees, the platform sees with the same flags, its mask
// in network order.
void expect_same_adapters(const tesk_net_adapter_addr *lib, int n, const std::vector<platform::Ipv4Adapter> &plat) {
  // Entries are compared position by position, so both listings must agree in order as well as in
  // count.
  ASSERT_EQ(plat.size(), size_t(n));
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(lib[i].name);
    uint32_t address;
    // Copies the four raw bytes, so address keeps the same network order as the platform's field.
    memcpy(&address, lib[i].addr, 4);
    EXPECT_EQ(plat[i].name, lib[i].name);
    EXPECT_EQ(plat[i].address, address);
    EXPECT_EQ(plat[i].mask, htonl(lib[i].mask));
    EXPECT_EQ(plat[i].up, lib[i].up != 0);
    EXPECT_EQ(plat[i].loopback, lib[i].loopback != 0);
    EXPECT_EQ(plat[i].wifi, lib[i].wireless != 0);
    if (plat[i].wifi) {
      EXPECT_FALSE(plat[i].ethernet);
    }
  }
}

TEST(Adapters, PlatformAndLibrarySeeTheSameSystemAdapters) {
  tesk_net_adapter_addr lib[256];
  // Room for 256 entries; n is how many the library filled in.
  int n = tesk_net_adapters(lib, 256);
  ASSERT_GE(n, 1);
  std::vector<platform::Ipv4Adapter> plat;
  ASSERT_TRUE(platform::list_ipv4_adapters(&plat));
  expect_same_adapters(lib, n, plat);
}

struct FakeAdapters {
  std::vector<tesk_net_adapter_addr> list;
  // The library calls this with user pointing at the FakeAdapters. It copies at most max entries
  // and returns how many it copied.
  static int fill(void *user, tesk_net_adapter_addr *out, int max) {
    auto *self = static_cast<FakeAdapters *>(user);
    int n = 0;
    for (const auto &a : self->list) {
      if (n == max) break;
      out[n++] = a;
    }
    return n;
  }
};

tesk_net_adapter_addr fake(const char *name, int up, int wireless, uint8_t a, uint8_t b, uint8_t c, uint8_t d,
                           uint32_t mask) {
  tesk_net_adapter_addr e = {};
  snprintf(e.name, sizeof e.name, "%s", name);
  e.up = up;
  e.wireless = wireless;
  e.addr[0] = a, e.addr[1] = b, e.addr[2] = c, e.addr[3] = d;
  e.mask = mask;
  return e;
}

// A Wi-Fi adapter on the same subnet as a wired one, a second subnet on Wi-Fi
// only, and a down adapter: the platform listing reports each as the library
// does, and the library's LAN endpoints drop only the shadowed Wi-Fi address.
TEST(Adapters, BothCallersFollowTheInstalledAdapterSource) {
  FakeAdapters src;
  src.list = {fake("zzeth0", 1, 0, 192, 168, 1, 10, 0xffffff00),
              fake("zzwlan0", 1, 1, 192, 168, 1, 20, 0xffffff00),
              fake("zzwlan0", 1, 1, 10, 0, 5, 7, 0xffff0000),
              fake("zzdown0", 0, 0, 192, 168, 9, 9, 0xffffff00)};
  tesk_net_adapter_source source = {&FakeAdapters::fill, &src};
  tesk_net_set_adapter_source(&source);

  tesk_net_adapter_addr lib[8];
  int n = tesk_net_adapters(lib, 8);
  std::vector<platform::Ipv4Adapter> plat;
  bool listed = platform::list_ipv4_adapters(&plat);
  tesk_rv_endpoint lan[8];
  int lan_n = tesk_net_local_endpoints(lan, 8, 4000);
  // Removed before any ASSERT can return early, so later tests see the system adapters again.
  tesk_net_set_adapter_source(nullptr);

  ASSERT_EQ(n, 4);
  ASSERT_TRUE(listed);
  expect_same_adapters(lib, n, plat);
  EXPECT_TRUE(plat[1].wifi);
  EXPECT_EQ(plat[1].mask, htonl(0xffffff00));

  ASSERT_EQ(lan_n, 2);
  char text[2][64];
  tesk_addr_format(text[0], sizeof text[0], &lan[0]);
  tesk_addr_format(text[1], sizeof text[1], &lan[1]);
  EXPECT_STREQ(text[0], "192.168.1.10:4000");
  EXPECT_STREQ(text[1], "10.0.5.7:4000");
}

}  // namespace
