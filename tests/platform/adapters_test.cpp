#include "platform/adapters.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_home.h"

namespace {

// Every Linux system has a loopback interface with 127.0.0.1/8.
TEST(Adapters, ListsLoopback) {
  std::vector<platform::Ipv4Adapter> list;
  ASSERT_TRUE(platform::list_ipv4_adapters(&list));
  bool seen = false;
  for (const auto &a : list) {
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
    zz_test::write_all(dir + "/type", std::string(l.type) + "\n");
    if (l.wireless_dir) {
      ASSERT_EQ(mkdir((dir + "/" + l.wireless_dir).c_str(), 0700), 0);
    }
  }
  for (const auto &l : links) {
    bool ethernet = true, wifi = true;
    platform::classify_link(root, l.name, &ethernet, &wifi);
    EXPECT_EQ(ethernet, l.ethernet) << l.name;
    EXPECT_EQ(wifi, l.wifi) << l.name;
  }
  bool ethernet = true, wifi = true;
  platform::classify_link(root, "gone0", &ethernet, &wifi);
  EXPECT_FALSE(ethernet);
  EXPECT_FALSE(wifi);
  zz_test::remove_tree(root);
}

}  // namespace
