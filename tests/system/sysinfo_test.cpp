/*
 * Tests the sysinfo layer: parsing and saving a numeric host id in a per-user file or a root-only
 * machine store, deriving a computer name, writing and reading an autostart entry, refusing
 * firewall port zero, and ordering LAN adapter addresses. QueuedRandom replaces the random source
 * so a test can script which ids are drawn, zero included. TempHome redirects the user folders.
 * The MachineHostId fixture resets the keystore, points the machine paths into a temporary root
 * and configures machine scope, and its TearDown undoes the reset and the paths.
 */
#include "system/sysinfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tesk.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "platform/adapters.h"
#include "platform/user_folders.h"
#include "support/temp_home.h"
#include "system/folders.h"
#include "system/keystore.h"
#include "system/log/hostlog.h"
#include "system/text.h"

namespace {

// Hands out the queued values to 4-byte draws in order, then fails them;
// other draws (temporary file names) get distinct filler bytes.
class QueuedRandom {
 public:
  // source_ carries this object's address as user data, so fill reaches the queue through it once
  // the source is installed.
  explicit QueuedRandom(std::vector<uint32_t> values) : values_(std::move(values)) {
    source_ = {&QueuedRandom::fill, this};
    tesk_set_random_source(&source_);
  }
  // Clears the installed source on scope exit so it never outlives the queue it points into.
  ~QueuedRandom() { tesk_set_random_source(nullptr); }
  // Counts queued values not yet handed out; tests expect zero to show that every scripted draw
  // was used.
  size_t left() const { return values_.size() - next_; }

 private:
  // Returns 0 on success and -1 once the queue is empty. A draw of any length other than 4 gets
  // bytes from a running counter: the first 8-byte draw gets 1 to 8, the next gets 9 to 16. Those
  // draws never use up queued values.
  static int fill(void *user, void *buf, size_t len) {
    auto *self = static_cast<QueuedRandom *>(user);
    if (len != 4) {
      for (size_t i = 0; i < len; ++i) static_cast<uint8_t *>(buf)[i] = uint8_t(++self->filler_);
      return 0;
    }
    // After the queue runs out, every 4-byte draw fails, so callers take their failure path.
    if (self->next_ == self->values_.size()) return -1;
    // The value is copied in host byte order.
    std::memcpy(buf, &self->values_[self->next_++], 4);
    return 0;
  }
  std::vector<uint32_t> values_;
  size_t next_ = 0;
  // The uint8_t cast keeps only the low byte, so filler bytes repeat every 256 bytes.
  unsigned filler_ = 0;
  tesk_random_source source_;
};

// Each row gives the expected result for machine scope (false) and per-user scope (true). Both
// accept digits followed by any mix of CR and LF. Only per-user also accepts trailing spaces:
// "42\r\n  " gives 0 and 42. Leading zeros are accepted. Zero, values above 4294967295, signs,
// hex, leading blanks, a second line and an embedded NUL all give 0, so 0 doubles as the rejection
// result.
TEST(HostId, ParsesDigitsOnly) {
  struct Case {
    std::string text;
    uint32_t machine, per_user;
  } cases[] = {
      {"42\n", 42, 42},
      {"42", 42, 42},
      {"42\r\n\n\r", 42, 42},
      {"42\r\n  ", 0, 42},
      {"42 ", 0, 42},
      {"0042\n", 42, 42},
      {"4294967295\n", 4294967295u, 4294967295u},
      {"4294967296\n", 0, 0},
      {"99999999999999999999\n", 0, 0},
      {"0\n", 0, 0},
      {"", 0, 0},
      {"\n", 0, 0},
      {" 42\n", 0, 0},
      {"\t42", 0, 0},
      {"+42", 0, 0},
      {"-1", 0, 0},
      {"0x2A", 0, 0},
      {"42abc", 0, 0},
      {"42\n7", 0, 0},
      {"4 2", 0, 0},
      {std::string("42\0", 3), 0, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(sysinfo::parse_host_id(c.text, false), c.machine) << '"' << c.text << '"';
    EXPECT_EQ(sysinfo::parse_host_id(c.text, true), c.per_user) << '"' << c.text << '"';
  }
}

// A file that parses is returned and left byte for byte as it was. Each bad file is replaced by a
// newly drawn nonzero id, written as digits and a newline.
TEST(HostId, PerUserKeepsGoodIdsAndReplacesBadOnes) {
  zz_test::TempHome home;
  const std::string file = to_utf8(app_data_dir()) + "/host_id";
  ASSERT_EQ(file, home.config_dir() + "/host_id");

  zz_test::write_all(file, "42\r\n  ");
  EXPECT_EQ(sysinfo::load_or_create_host_id(), 42u);
  EXPECT_EQ(zz_test::read_all(file), "42\r\n  ");  // a good file is left alone

  for (std::string bad : {"0", "4294967296", "42abc", "", " 42", "-1"}) {
    SCOPED_TRACE(bad);
    zz_test::write_all(file, bad);
    // The two zeros are rejected draws and only the third value is taken; left() being zero shows
    // all three were drawn.
    QueuedRandom random({0, 0, 123456789});  // zero is drawn again
    EXPECT_EQ(sysinfo::load_or_create_host_id(), 123456789u);
    EXPECT_EQ(random.left(), 0u);
    EXPECT_EQ(zz_test::read_all(file), "123456789\n");
  }

  // With the file gone a real random id is created, and the next call reads the same id back.
  ASSERT_EQ(unlink(file.c_str()), 0);
  uint32_t id = sysinfo::load_or_create_host_id();
  EXPECT_NE(id, 0u);
  EXPECT_EQ(sysinfo::load_or_create_host_id(), id);
  EXPECT_EQ(zz_test::read_all(file), std::to_string(id) + "\n");

  // A link planted under the name is not followed.
  const std::string elsewhere = home.root() + "/elsewhere";
  // The link target holds a parseable id. The result must differ from 77 and the target must stay
  // unchanged, so the link is neither read nor written through.
  zz_test::write_all(elsewhere, "77\n");
  ASSERT_EQ(unlink(file.c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), file.c_str()), 0);
  EXPECT_NE(sysinfo::load_or_create_host_id(), 77u);
  EXPECT_EQ(zz_test::read_all(elsewhere), "77\n");
}

// When the id cannot be saved, per-user scope still returns it and writes a warning to the host
// log.
TEST(HostId, PerUserUnsavedIdIsStillReturnedAndLogged) {
  zz_test::TempHome home;
  const std::string dir = to_utf8(app_data_dir());
  // A folder standing where the file belongs cannot be replaced by it.
  ASSERT_EQ(mkdir((dir + "/host_id").c_str(), 0700), 0);
  const std::string logs = home.root() + "/logs";
  ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
  // The log goes to a temporary folder so host.log can be read back once log_close has run.
  log_open(false, to_wide(logs));
  // A single nonzero draw, 5, becomes the id.
  QueuedRandom random({5});
  EXPECT_EQ(sysinfo::load_or_create_host_id(), 5u);
  log_close();
  EXPECT_NE(zz_test::read_all(logs + "/host.log").find("warning: could not persist the host id"),
            std::string::npos);
}

// The machine store in a temporary root; only root may hold one.
class MachineHostId : public ::testing::Test {
 protected:
  // Skips unless running as root. It writes a machine-id file and resets any store left by an
  // earlier test. Configuring runs last, after the machine paths point into the temporary root.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the machine store is root's";
    char tmpl[] = "/tmp/zz-machine-XXXXXX";
    root_ = mkdtemp(tmpl);
    zz_test::write_all(root_ + "/machine-id", "0123456789abcdef0123456789abcdef\n");
    keystore::resetHostStoreForTests();
    platform::set_machine_paths_for_tests(root_ + "/var", root_ + "/machine-id");
    std::string error;
    ASSERT_TRUE(keystore::configureHostStore(keystore::HostStoreScope::Machine, &error)) << error;
  }
  void TearDown() override {
    // root_ stays empty when SetUp skipped, so there is nothing to undo.
    if (root_.empty()) return;
    keystore::resetHostStoreForTests();
    platform::set_machine_paths_for_tests("", "");
    zz_test::remove_tree(root_);
  }
  // Stores raw bytes as the host id without going through sysinfo.
  void store(const std::string &text) { ASSERT_TRUE(keystore::writeHostFile(u"host_id", text.data(), text.size())); }
  // Gives an empty string while the store reports healthy, otherwise the recorded failure text.
  std::string failure() {
    std::string text;
    return keystore::hostStoreHealthy(&text) ? std::string() : text;
  }
  std::string root_;
};

// In machine scope a drawn zero is also rejected. The id is stored as "31337\n", and a value
// stored afterwards is what the next call returns.
TEST_F(MachineHostId, HostIdCreatedThenRead) {
  QueuedRandom random({0, 31337});
  EXPECT_EQ(sysinfo::load_or_create_host_id(), 31337u);
  std::string text;
  ASSERT_TRUE(keystore::readHostFile(u"host_id", &text));
  EXPECT_EQ(text, "31337\n");
  store("42\n");
  EXPECT_EQ(sysinfo::load_or_create_host_id(), 42u);
  EXPECT_EQ(failure(), "");
}

// In machine scope a malformed id is not replaced. The call throws, and the store records the same
// message. Each round resets and reconfigures the store, clearing the failure left by the previous
// round.
TEST_F(MachineHostId, MalformedHostIdStopsTheStore) {
  for (std::string bad : {"42 ", ""}) {
    SCOPED_TRACE('"' + bad + '"');
    keystore::resetHostStoreForTests();
    std::string error;
    ASSERT_TRUE(keystore::configureHostStore(keystore::HostStoreScope::Machine, &error)) << error;
    store(bad);
    try {
      sysinfo::load_or_create_host_id();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
      EXPECT_STREQ(e.what(), "machine host id malformed");
    }
    EXPECT_EQ(failure(), "machine host id malformed");
  }
}

// An already failed store makes the call throw, while hostStoreHealthy keeps reporting the first
// failure.
TEST_F(MachineHostId, HostIdThatCannotBeSavedThrows) {
  keystore::failHostStore("earlier failure");
  try {
    sysinfo::load_or_create_host_id();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "machine host id persistence failed");
  }
  EXPECT_EQ(failure(), "earlier failure");  // the first failure stays the one reported
}

// A name is cut at its first dot and to at most 63 bytes, never inside a UTF-8 sequence, and an
// empty result becomes "Linux PC". With 62 'a', é would take bytes 63 and 64, so it is dropped
// whole; with 61 'a' it ends exactly at byte 63.
TEST(ComputerName, CutAtDotAndAtCharacterBoundary) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string raw, name;
  } cases[] = {
      {"build-box", "build-box"},
      {"build-box.example.org", "build-box"},
      {std::string(70, 'a'), std::string(63, 'a')},
      {std::string(63, 'a'), std::string(63, 'a')},
      {std::string(62, 'a') + e_acute + "bc", std::string(62, 'a')},  // bytes 63 and 64 are one character
      {std::string(61, 'a') + e_acute + "bc", std::string(61, 'a') + e_acute},
      {"", "Linux PC"},
      {".local", "Linux PC"},
      {"caf\xff", "caf\xEF\xBF\xBD"},  // not UTF-8: the bad byte is replaced
  };
  for (const auto &c : cases) EXPECT_EQ(sysinfo::computer_name_from(c.raw), c.name) << c.raw;

  // The host's real name follows the same limits.
  std::string real = sysinfo::computer_name_utf8();
  EXPECT_FALSE(real.empty());
  EXPECT_LE(real.size(), 63u);
  EXPECT_EQ(real.find('.'), std::string::npos);
}

// TempHome puts the config folder under root/config, so the entry lands in a throwaway folder.
TEST(Autostart, RoundTripInTemporaryConfigFolder) {
  zz_test::TempHome home;
  const std::string entry = home.root() + "/config/autostart/ZaviZuviru.desktop";
  EXPECT_EQ(sysinfo::autostart_entry_path(), entry);
  EXPECT_FALSE(sysinfo::autostart_enabled());

  ASSERT_TRUE(sysinfo::set_autostart(true));
  EXPECT_TRUE(sysinfo::autostart_enabled());
  const std::string self = to_utf8(exe_path());
  // The Exec line holds this executable's path in double quotes.
  EXPECT_NE(zz_test::read_all(entry).find("\nExec=\"" + self + "\"\n"), std::string::npos);

  EXPECT_TRUE(sysinfo::set_autostart(false));
  EXPECT_FALSE(sysinfo::autostart_enabled());
  // Disabling an entry that is already absent still reports success.
  EXPECT_TRUE(sysinfo::set_autostart(false));

  // Another program's path, with spaces and a percent sign.
  const std::string odd = "/opt/Zavi Zuviru/100% sure/zavizuviru";
  // Sets up an entry for another path while the current executable stays off. Matching needs the
  // whole quoted argument, so a shorter prefix of the path does not match.
  ASSERT_TRUE(sysinfo::set_autostart_for(odd, true));
  EXPECT_TRUE(sysinfo::autostart_enabled_for(odd));
  EXPECT_FALSE(sysinfo::autostart_enabled());
  EXPECT_FALSE(sysinfo::autostart_enabled_for("/opt/Zavi Zuviru/100% sure/zavi"));  // whole arguments only
  EXPECT_FALSE(sysinfo::autostart_enabled_for(""));

  // A path that would break the entry is refused and leaves the old one.
  EXPECT_FALSE(sysinfo::set_autostart_for("/opt/zz\n[Desktop Entry]\nExec=/bin/sh", true));
  // An empty path is refused too, and the earlier entry for odd survives both refusals.
  EXPECT_FALSE(sysinfo::set_autostart_for("", true));
  EXPECT_TRUE(sysinfo::autostart_enabled_for(odd));
}

TEST(Firewall, PortZeroIsRefusedBeforeAnythingRuns) { EXPECT_FALSE(sysinfo::add_firewall_rule(0)); }

// Builds an adapter from text, with the mask taken from the prefix length: 24 gives 0xFFFFFF00,
// stored in network order. Prefix 0 is handled apart because shifting a 32-bit value by 32 is
// undefined.
platform::Ipv4Adapter adapter(const char *name, const char *address, int prefix, bool ethernet, bool wifi,
                              bool up = true, bool loopback = false) {
  platform::Ipv4Adapter a;
  a.name = name;
  inet_pton(AF_INET, address, &a.address);
  a.mask = htonl(prefix ? 0xFFFFFFFFu << (32 - prefix) : 0);
  a.ethernet = ethernet, a.wifi = wifi, a.up = up, a.loopback = loopback;
  return a;
}

// The listing drops loopback, down adapters and link-local-only ones, keeping 6 of 9 in input
// order. The texts then put wired adapters first, Wi-Fi next and the rest last, each group in
// listing order.
TEST(LanAddresses, WiredFirstThenWifiThenTheRest) {
  const std::vector<platform::Ipv4Adapter> system = {
      adapter("lo", "127.0.0.1", 8, false, false, true, true),
      adapter("wlan0", "192.168.1.20", 24, false, true),
      adapter("tun0", "10.8.0.2", 24, false, false),
      adapter("eth0", "192.168.1.10", 24, true, false),
      adapter("eth1", "169.254.7.7", 16, true, false),  // link-local only
      adapter("eth2", "172.16.0.9", 12, true, false, false),  // down
      adapter("eth3", "10.0.0.5", 8, true, false),
      adapter("wlan1", "192.168.50.3", 24, false, true),
      adapter("br\u00fccke", "192.168.7.1", 24, true, false),
  };
  auto listing = sysinfo::adapter_listing(system);
  ASSERT_EQ(listing.size(), 6u);
  EXPECT_EQ(listing[0].name, u"wlan0");
  EXPECT_EQ(listing[0].mask, htonl(0xFFFFFF00u));
  EXPECT_TRUE(listing[0].wifi);
  EXPECT_EQ(listing[5].name, u"br\u00fccke");

  EXPECT_EQ(sysinfo::lan_address_texts(listing), (std::vector<std::string>{
                                                     "192.168.1.10 (eth0)",
                                                     "10.0.0.5 (eth3)",
                                                     "192.168.7.1 (br\u00fccke)",
                                                     "192.168.1.20 (wlan0)",
                                                     "192.168.50.3 (wlan1)",
                                                     "10.8.0.2 (tun0)",
                                                 }));
  // An empty listing gives no texts.
  EXPECT_TRUE(sysinfo::lan_address_texts({}).empty());
}

// On the machine itself: loopback never appears, and both views agree.
TEST(LanAddresses, SystemListing) {
  // Both calls should see the same interfaces, one text for each.
  auto interfaces = sysinfo::local_ipv4_interfaces();
  auto texts = sysinfo::lan_ipv4_addresses();
  EXPECT_EQ(interfaces.size(), texts.size());
  // A top octet of 127 is the loopback range.
  for (const auto &i : interfaces) EXPECT_NE(ntohl(i.address) >> 24, 127u);
}

}  // namespace
