#include <gtest/gtest.h>

#include "support/temp_home.h"
#include "system/keystore.h"
#include "system/log/hostlog.h"

#include <sys/stat.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

using zz_test::exists;
using zz_test::mode_of;
using zz_test::read_all;
using zz_test::write_all;

// Two relays; the second key needs percent-encoding in the stored text.
tesk_relay_config two_relays() {
  tesk_relay_config list{};
  EXPECT_GE(tesk_relay_config_add_link(&list, "zavizuviru-relay://relay-a.example:9877#first-network-key"), 0);
  EXPECT_GE(tesk_relay_config_add_link(&list, "zavizuviru-relay://[2001:db8::1]:4000#key%20two"), 0);
  return list;
}

void expect_same_relays(const tesk_relay_config &a, const tesk_relay_config &b) {
  ASSERT_EQ(a.count, b.count);
  for (int i = 0; i < a.count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(a.servers[i].host, b.servers[i].host);
    EXPECT_EQ(a.servers[i].port, b.servers[i].port);
    ASSERT_EQ(a.servers[i].key_len, b.servers[i].key_len);
    EXPECT_EQ(std::memcmp(a.servers[i].key, b.servers[i].key, a.servers[i].key_len), 0);
  }
}

tesk_client_list two_clients() {
  tesk_client_list list{};
  uint8_t key[32];
  std::memset(key, 0x11, sizeof key);
  EXPECT_GE(tesk_client_list_add(&list, key, "Office laptop"), 0);
  std::memset(key, 0xE2, sizeof key);
  EXPECT_GE(tesk_client_list_add(&list, key, "Phone"), 0);
  EXPECT_GE(tesk_client_list_rename(&list, key, "My phone"), 0);
  return list;
}

void expect_same_clients(const tesk_client_list &a, const tesk_client_list &b) {
  ASSERT_EQ(a.count, b.count);
  for (int i = 0; i < a.count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::memcmp(a.entries[i].key, b.entries[i].key, 32), 0);
    EXPECT_STREQ(a.entries[i].name, b.entries[i].name);
    EXPECT_EQ(a.entries[i].paired, b.entries[i].paired);
    EXPECT_EQ(a.entries[i].custom, b.entries[i].custom);
  }
}

// The per-user store with its log open; log_text() closes the log to read it.
class UserLists : public ::testing::Test {
 protected:
  zz_test::TempHome home;
  std::string store = home.config_dir();
  std::string log = home.state_dir() + "/host.log";

  void SetUp() override {
    keystore::resetHostStoreForTests();
    ASSERT_TRUE(keystore::configureHostStore(keystore::HostStoreScope::User, nullptr));
    log_open(false);
  }
  void TearDown() override {
    log_close();
    keystore::resetHostStoreForTests();
  }
  std::string log_text() {
    log_close();
    std::string text = read_all(log);
    log_open(false);
    return text;
  }
  // Puts a sealed text under a store name (sealed through the password saver).
  void put_sealed(const char *name, const std::string &text) {
    ASSERT_TRUE(keystore::save_password_blob(text));
    ASSERT_EQ(::rename((store + "/pairing_password").c_str(), (store + "/" + name).c_str()), 0);
  }
};

TEST_F(UserLists, RelaysRoundTripSealed) {
  const tesk_relay_config saved = two_relays();
  ASSERT_TRUE(keystore::save_relays(saved));
  const std::string blob = read_all(store + "/relays");
  EXPECT_EQ(blob.substr(0, 4), "ZZS1");
  EXPECT_EQ(blob.find("first-network-key"), std::string::npos);
  EXPECT_EQ(blob.find("zavizuviru-relays-v1"), std::string::npos);
  EXPECT_EQ(mode_of(store + "/relays"), 0600u);
  expect_same_relays(keystore::load_relays(), saved);

  // An empty list is stored as such and does not bring the default back.
  ASSERT_TRUE(keystore::save_relays(tesk_relay_config{}));
  EXPECT_EQ(keystore::load_relays().count, 0);
}

TEST_F(UserLists, NoRelaysFileGivesTheBuiltInDefault) {
  tesk_relay_config expected{};
  const int rc = tesk_relay_config_load_stored(&expected, nullptr, 0, 0);
  const tesk_relay_config got = keystore::load_relays();
  expect_same_relays(got, expected);
  if (rc == 0) {
    EXPECT_EQ(got.count, 1);
  } else {
    // A build without a built-in relay key: an empty list and a line saying why.
    EXPECT_EQ(got.count, 0);
    EXPECT_NE(log_text().find("relays: no built-in relay server: no relay servers"), std::string::npos);
  }
  EXPECT_FALSE(exists(store + "/relays"));  // nothing is written by loading
}

TEST_F(UserLists, BadRelaysFileGivesNoRelaysAndALogLine) {
  ASSERT_TRUE(keystore::save_relays(two_relays()));
  const std::string blob = read_all(store + "/relays");
  const std::string unreadable = "relays is unreadable (another user's or damaged; kept as %s): no relay servers";
  const std::string malformed = "relays is malformed (kept as %s): no relay servers";
  struct Case {
    const char *what;
    std::string content;  // written as it stands
    std::string sealed;   // sealed instead when not empty
    const std::string &line;
  } cases[] = {
      {"truncated blob", blob.substr(0, blob.size() - 1), "", unreadable},
      {"tampered blob", blob.substr(0, 40) + char(blob[40] ^ 1) + blob.substr(41), "", unreadable},
      {"not sealed", "zavizuviru-relays-v1\n", "", unreadable},
      {"empty file", "", "", unreadable},
      {"wrong header", "", "zavizuviru-relays-v2\n", malformed},
      {"bad link", "", "zavizuviru-relays-v1\nzavizuviru-relay://:0#\n", malformed},
      {"nine servers", "", [] {
         std::string t = "zavizuviru-relays-v1\n";
         for (int i = 0; i < 9; ++i) t += "zavizuviru-relay://r" + std::to_string(i) + ".example:9877#k\n";
         return t;
       }(), malformed},
  };
  std::vector<std::string> kept;  // every earlier case's file, each under its own name
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.sealed.empty()) {
      write_all(store + "/relays", c.content);
    } else {
      put_sealed("relays", c.sealed);
    }
    kept.push_back(read_all(store + "/relays"));
    const tesk_relay_config got = keystore::load_relays();
    EXPECT_EQ(got.count, 0);
    const std::string name = kept.size() == 1 ? "relays.bad" : "relays.bad." + std::to_string(kept.size() - 1);
    const size_t at = c.line.find("%s");
    EXPECT_NE(log_text().find(c.line.substr(0, at) + name + c.line.substr(at + 2)), std::string::npos);
    // A bad file is kept aside for the user to see, where no save replaces it.
    EXPECT_FALSE(exists(store + "/relays"));
    ::truncate(log.c_str(), 0);
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(read_all(store + (i == 0 ? "/relays.bad" : "/relays.bad." + std::to_string(i))), kept[i]) << i;
  }
}

// Without the sealing key the relay list and the password are locked: loads
// give nothing, saves replace nothing, and the key's return brings both back.
TEST_F(UserLists, SealedListsWithoutTheirKeyAreLeftAsTheyAre) {
  ASSERT_TRUE(keystore::save_relays(two_relays()));
  ASSERT_TRUE(keystore::save_password_blob("zavizuviru-pw1 record"));
  const std::string key = home.state_dir() + "/keys/seal.key";
  const std::string key_bytes = read_all(key);
  const std::string relays = read_all(store + "/relays"), password = read_all(store + "/pairing_password");
  ASSERT_EQ(::unlink(key.c_str()), 0);

  EXPECT_EQ(keystore::load_relays().count, 0);
  EXPECT_EQ(keystore::load_password_blob(), "");
  EXPECT_FALSE(keystore::save_relays(two_relays()));
  EXPECT_FALSE(keystore::save_password_blob("zavizuviru-pw1 other"));
  EXPECT_EQ(read_all(store + "/relays"), relays);
  EXPECT_EQ(read_all(store + "/pairing_password"), password);
  EXPECT_FALSE(exists(store + "/relays.bad"));
  EXPECT_FALSE(exists(key));
  const std::string text = log_text();
  for (const char *name : {"relays", "pairing_password"}) {
    EXPECT_NE(text.find(std::string(name) + ": " + store + "/" + name + " cannot be opened: its sealing key " + key +
                        " is missing; left as it is"),
              std::string::npos)
        << name;
  }
  EXPECT_EQ(text.find("unreadable"), std::string::npos);

  write_all(key, key_bytes);
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  expect_same_relays(keystore::load_relays(), two_relays());
  EXPECT_EQ(keystore::load_password_blob(), "zavizuviru-pw1 record");
}

TEST_F(UserLists, RelayListThatCannotBeSavedLeavesTheFileAlone) {
  ASSERT_TRUE(keystore::save_relays(two_relays()));
  const std::string before = read_all(store + "/relays");
  tesk_relay_config bad = two_relays();
  bad.count = TESK_MAX_RELAYS + 1;
  EXPECT_FALSE(keystore::save_relays(bad));
  bad.count = -1;
  EXPECT_FALSE(keystore::save_relays(bad));
  EXPECT_EQ(read_all(store + "/relays"), before);
  EXPECT_NE(log_text().find("could not save the relay server list"), std::string::npos);
  EXPECT_TRUE(keystore::hostStoreHealthy(nullptr));  // per user nothing latches
}

TEST_F(UserLists, ClientsRoundTripAsPrivateText) {
  EXPECT_EQ(keystore::load_clients().count, 0);  // absent: none, silently
  const tesk_client_list saved = two_clients();
  ASSERT_TRUE(keystore::save_clients(saved));
  EXPECT_EQ(mode_of(store + "/authorized_clients"), 0600u);
  const std::string text = read_all(store + "/authorized_clients");
  EXPECT_EQ(text.rfind("zavizuviru-clients-v1\n", 0), 0u);
  EXPECT_NE(text.find(std::string(64, '1')), std::string::npos);
  expect_same_clients(keystore::load_clients(), saved);
  EXPECT_EQ(log_text().find("authorized_clients"), std::string::npos);
}

TEST_F(UserLists, BadClientsFileGivesAnEmptyList) {
  ASSERT_TRUE(keystore::save_clients(two_clients()));
  const std::string good = read_all(store + "/authorized_clients");
  // One bad line after a good one: nothing of the file is used.
  const std::string bads[] = {"zavizuviru-hosts-v1\n", good + "not-a-key 1 name\n",
                              good.substr(0, 22 + 40)};  // cut inside the first key
  const char *names[] = {"authorized_clients.bad", "authorized_clients.bad.1", "authorized_clients.bad.2"};
  for (size_t i = 0; i < std::size(bads); ++i) {
    SCOPED_TRACE(bads[i]);
    write_all(store + "/authorized_clients", bads[i]);
    EXPECT_EQ(keystore::load_clients().count, 0);
    EXPECT_NE(log_text().find(std::string("authorized_clients is malformed (kept as ") + names[i] +
                              "): no paired devices loaded"),
              std::string::npos);
    ::truncate(log.c_str(), 0);
  }
  for (size_t i = 0; i < std::size(bads); ++i) EXPECT_EQ(read_all(store + "/" + names[i]), bads[i]);
  // Unreadable (here a folder in its place) is an empty list without a line.
  ::unlink((store + "/authorized_clients").c_str());
  ::mkdir((store + "/authorized_clients").c_str(), 0700);
  EXPECT_EQ(keystore::load_clients().count, 0);
  EXPECT_FALSE(keystore::save_clients(two_clients()));
  const std::string text = log_text();
  EXPECT_EQ(text.find("malformed"), std::string::npos);
  EXPECT_NE(text.find("could not save the paired devices list"), std::string::npos);
}

// One damaged line must not cost the paired devices: the load starts from an
// empty list, but the file is kept aside, so the save after the next pairing
// does not replace the only copy of the two good lines.
TEST_F(UserLists, DamagedClientsFileSurvivesTheNextPairingAsBad) {
  ASSERT_TRUE(keystore::save_clients(two_clients()));
  const std::string damaged = read_all(store + "/authorized_clients") + "not-a-key 1 name\n";
  write_all(store + "/authorized_clients", damaged);

  tesk_client_list list = keystore::load_clients();
  EXPECT_EQ(list.count, 0);
  uint8_t key[32];
  std::memset(key, 0x5A, sizeof key);
  ASSERT_GE(tesk_client_list_add(&list, key, "New tablet"), 0);
  ASSERT_TRUE(keystore::save_clients(list));

  EXPECT_EQ(read_all(store + "/authorized_clients.bad"), damaged);
  EXPECT_EQ(keystore::load_clients().count, 1);
}

}  // namespace
