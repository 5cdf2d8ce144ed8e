/*
 * Runs the machine-wide host store against a temporary tree owned by root, and skips when the test
 * is not running as root. The fixture points the machine paths into that tree and resets the
 * store. configure() resets again before each configureHostStore call, so a failure latched in one
 * step does not carry into the next. Tests damage files in the store, then check both the error
 * text from configuration and the text that hostStoreHealthy reports once a failure has latched.
 */
#include <gtest/gtest.h>

#include "platform/user_folders.h"
#include "support/temp_home.h"
#include "system/folders.h"
#include "system/keystore.h"
#include "system/log/hostlog.h"
#include "system/text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace {

using zz_test::exists;
using zz_test::mode_of;
using zz_test::read_all;
using zz_test::write_all;

// The machine store rooted in a temporary tree owned by root.
class MachineStore : public ::testing::Test {
 protected:
  zz_test::TempHome tree;
  std::string root = tree.root() + "/machine";
  std::string host = root + "/Host";

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the machine store must be owned by root";
    // set_machine_paths_for_tests points the store at root and at this machine-id file; TearDown
    // clears both by passing empty paths.
    write_all(tree.root() + "/machine-id", "00112233445566778899aabbccddeeff\n");
    platform::set_machine_paths_for_tests(root, tree.root() + "/machine-id");
    keystore::resetHostStoreForTests();
  }
  void TearDown() override {
    log_close();
    keystore::resetHostStoreForTests();
    platform::set_machine_paths_for_tests("", "");
  }
  // Resetting first makes each call validate the store from scratch, as a freshly started process
  // would, and clears any latched failure.
  bool configure(std::string *error) {
    keystore::resetHostStoreForTests();
    return keystore::configureHostStore(keystore::HostStoreScope::Machine, error);
  }
};

TEST_F(MachineStore, ValidatesAndCreatesAPrivateStore) {
  std::string error;
  ASSERT_TRUE(configure(&error)) << error;
  // Configuring creates the root and Host folders with mode 0700 and an identity file with 0600;
  // app_data_dir then resolves to Host.
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(host), 0700u);
  EXPECT_EQ(mode_of(host + "/identity"), 0600u);
  EXPECT_EQ(to_utf8(app_data_dir()), host);
  EXPECT_TRUE(keystore::verifyHostProtection());
  // A second process finds the same sound store.
  ASSERT_TRUE(configure(&error)) << error;
  // Configuring the same store again without a reset also succeeds.
  EXPECT_TRUE(keystore::configureHostStore(keystore::HostStoreScope::Machine, &error));
}

TEST_F(MachineStore, LooseOrLinkedFilesFailValidation) {
  std::string error;
  ASSERT_TRUE(configure(&error)) << error;
  const std::string identity = host + "/identity";
  const std::string saved = read_all(identity);
  struct Case {
    const char *what;
    void (*loosen)(const std::string &host, const std::string &identity);
  } cases[] = {
      {"world-readable", [](const std::string &, const std::string &id) { ::chmod(id.c_str(), 0644); }},
      {"symlink",
       [](const std::string &h, const std::string &id) {
         ::rename(id.c_str(), (h + "/../elsewhere").c_str());
         ::symlink((h + "/../elsewhere").c_str(), id.c_str());
       }},
      {"group-writable folder inside",
       [](const std::string &h, const std::string &) { ::mkdir((h + "/sub").c_str(), 0770); ::chmod((h + "/sub").c_str(), 0770); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.loosen(host, identity);
    EXPECT_FALSE(configure(&error));
    // All three breaks give the same text: a world-readable file, a symbolic link in place of
    // identity, and a group-writable folder inside Host.
    EXPECT_EQ(error, "machine file protection invalid");
    std::string failure;
    EXPECT_FALSE(keystore::hostStoreHealthy(&failure));
    EXPECT_EQ(failure, "machine file protection invalid");
    // Put the store back for the next case.
    ::unlink(identity.c_str());
    ::rmdir((host + "/sub").c_str());
    ::unlink((host + "/../elsewhere").c_str());
    // Restores the store by removing the link, folder and moved file and writing the identity back
    // with mode 0600, so the next case starts sound.
    write_all(identity, saved);
    ::chmod(identity.c_str(), 0600);
    ASSERT_TRUE(configure(&error)) << error;
  }
}

TEST_F(MachineStore, BadItemsStopTheStoreWithTheirText) {
  std::string error;
  ASSERT_TRUE(configure(&error)) << error;
  // A 32-character salt and a 64-character hash pass; the case with a 31-character salt fails.
  const std::string salt(32, 'a'), hash(64, 'b');
  struct Case {
    const char *file;
    std::string content;  // written sealed unless raw
    bool raw;
    // The text configuration must fail with; an empty text means configuration must succeed.
    const char *text;     // empty: valid
  } cases[] = {
      {"identity", std::string(64, '1') + "x", false, "machine identity is unreadable or malformed"},
      {"identity", std::string(64, 'g'), false, "machine identity is unreadable or malformed"},
      {"identity", "not sealed", true, "machine identity is unreadable or malformed"},
      {"settings", std::string(16, '\0'), true, "machine settings malformed"},
      {"pairing_password", "zavizuviru-pw1 " + salt + " 7 3 " + hash, false, "machine pairing password malformed"},
      {"pairing_password", "zavizuviru-pw1 " + salt + " 8 17 " + hash, false, "machine pairing password malformed"},
      {"pairing_password", "zavizuviru-pw1 " + salt.substr(1) + " 8 3 " + hash, false,
       "machine pairing password malformed"},
      {"pairing_password", "zavizuviru-pw1 " + salt + " 8 3 " + hash + " extra", false,
       "machine pairing password malformed"},
      {"pairing_password", "zavizuviru-pw2 " + salt + " 8 3 " + hash, false, "machine pairing password malformed"},
      {"pairing_password", "not sealed", true, "machine pairing password unreadable"},
      {"pairing_password", "zavizuviru-pw1 " + salt + " 8 1 " + hash, false, ""},
      {"pairing_password", "zavizuviru-pw1 " + salt + " 1048576 16 " + hash, false, ""},
      {"relays", "not sealed", true, "machine relays unreadable"},
      {"relays", "zavizuviru-relays-v2\n", false, "machine relays malformed"},
      {"relays", "zavizuviru-relays-v1\nzavizuviru-relay://:0#\n", false, "machine relays malformed"},
      {"relays", "zavizuviru-relays-v1\nzavizuviru-relay://relay.example:9877#k\n", false, ""},
      {"authorized_clients", "zavizuviru-clients-v1\nnot-a-key 1 name\n", true, "machine authorized clients malformed"},
      {"authorized_clients", "", true, "machine authorized clients malformed"},
      {"authorized_clients", "zavizuviru-clients-v1\n" + std::string(64, 'a') + " 1700000000 Laptop\n", true, ""},
  };
  const std::string identity = read_all(host + "/identity");
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.content);
    const std::string path = host + "/" + c.file;
    // Raw content gets mode 0600, so only its content, never its protection, can fail the check;
    // authorized_clients is plain text, so even its valid case is raw.
    if (c.raw) {
      write_all(path, c.content);
      ::chmod(path.c_str(), 0600);
    } else {
      // Seal the text through the password saver, then move it into place.
      ASSERT_TRUE(configure(&error)) << error;
      // save_password_blob seals any text into pairing_password; renaming the result puts sealed
      // content under another store name. The pairing password cases show a first number of 7
      // refused while 8 and 1048576 pass, and a second number of 17 refused while 1 and 16 pass.
      ASSERT_TRUE(keystore::save_password_blob(c.content));
      if (c.file != std::string("pairing_password")) ::rename((host + "/pairing_password").c_str(), path.c_str());
    }
    const bool ok = configure(&error);
    if (c.text[0] == '\0') {
      EXPECT_TRUE(ok) << error;
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, c.text);
    }
    ::unlink(path.c_str());
    // The identity cases overwrite identity, so it is written back before the next case.
    write_all(host + "/identity", identity);
    ::chmod((host + "/identity").c_str(), 0600);
  }
}

TEST_F(MachineStore, ListsRoundTripAndPassValidation) {
  std::string error;
  ASSERT_TRUE(configure(&error)) << error;
  tesk_relay_config relays{};
  ASSERT_GE(tesk_relay_config_add_link(&relays, "zavizuviru-relay://relay.example:9877#machine-key"), 0);
  ASSERT_TRUE(keystore::save_relays(relays));
  tesk_client_list clients{};
  const uint8_t key[32] = {7};
  ASSERT_GE(tesk_client_list_add(&clients, key, "Desk"), 0);
  ASSERT_TRUE(keystore::save_clients(clients));
  EXPECT_EQ(mode_of(host + "/relays"), 0600u);
  EXPECT_EQ(mode_of(host + "/authorized_clients"), 0600u);
  // The relay key does not appear in the file, so relays are stored sealed.
  EXPECT_EQ(read_all(host + "/relays").find("machine-key"), std::string::npos);

  // A fresh configuration validates both saved lists before they are loaded back.
  ASSERT_TRUE(configure(&error)) << error;  // the next start validates both
  const tesk_relay_config got = keystore::load_relays();
  ASSERT_EQ(got.count, 1);
  EXPECT_STREQ(got.servers[0].host, "relay.example");
  // The key is held as raw bytes with key_len, not as a NUL-terminated string.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(got.servers[0].key), got.servers[0].key_len), "machine-key");
  const tesk_client_list back = keystore::load_clients();
  ASSERT_EQ(back.count, 1);
  EXPECT_EQ(back.entries[0].key[0], 7);
  EXPECT_STREQ(back.entries[0].name, "Desk");
}

TEST_F(MachineStore, UnreadableListsStopTheStore) {
  std::string error;
  ASSERT_TRUE(configure(&error)) << error;
  tesk_relay_config relays{};
  ASSERT_GE(tesk_relay_config_add_link(&relays, "zavizuviru-relay://relay.example:9877#machine-key"), 0);
  ASSERT_TRUE(keystore::save_relays(relays));
  const std::string blob = read_all(host + "/relays");
  struct Case {
    const char *what;
    void (*damage)(const std::string &host, const std::string &blob);
    const char *text;
  } cases[] = {
      {"truncated relays", [](const std::string &h, const std::string &b) { write_all(h + "/relays", b.substr(0, b.size() - 2)); },
       "machine relays unreadable"},
      {"tampered relays",
       [](const std::string &h, const std::string &b) {
         std::string t = b;
         t.back() ^= 0x80;
         write_all(h + "/relays", t);
       },
       "machine relays unreadable"},
      {"folder for authorized_clients",
       [](const std::string &h, const std::string &) { ::mkdir((h + "/authorized_clients").c_str(), 0700); },
       "machine authorized clients unreadable"},
      {"oversized authorized_clients",
       [](const std::string &h, const std::string &) {
         // A file of 1048576 bytes counts as unreadable, not malformed; mode 0600 rules out
         // protection as the cause.
         write_all(h + "/authorized_clients", std::string(1048576, '\n'));
         ::chmod((h + "/authorized_clients").c_str(), 0600);
       },
       "machine authorized clients unreadable"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.damage(host, blob);
    EXPECT_FALSE(configure(&error));
    EXPECT_EQ(error, c.text);
    // A store configured before the damage stops the same way on its next load.
    zz_test::remove_tree(host + "/authorized_clients");
    write_all(host + "/relays", blob);
    ASSERT_TRUE(configure(&error)) << error;
    c.damage(host, blob);
    std::string failure;
    // Damage made after configuration surfaces on the next load as std::runtime_error from either
    // call. hostStoreHealthy then reports the same text that configuration gave.
    EXPECT_THROW(
        {
          keystore::load_relays();
          keystore::load_clients();
        },
        std::runtime_error);
    EXPECT_FALSE(keystore::hostStoreHealthy(&failure));
    EXPECT_EQ(failure, c.text);
    zz_test::remove_tree(host + "/authorized_clients");
    write_all(host + "/relays", blob);
  }
}

TEST_F(MachineStore, FailedListSavesLatchTheStore) {
  std::string error;
  for (const char *file : {"relays", "authorized_clients"}) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(configure(&error)) << error;
    write_all(tree.root() + "/victim", "victim");
    // A symbolic link at the list's name pointing outside the store: the save must fail without
    // writing through it, and the store latches "machine persistence failed".
    ASSERT_EQ(::symlink((tree.root() + "/victim").c_str(), (host + "/" + file).c_str()), 0);
    EXPECT_FALSE(file == std::string("relays") ? keystore::save_relays(tesk_relay_config{})
                                               : keystore::save_clients(tesk_client_list{}));
    EXPECT_EQ(read_all(tree.root() + "/victim"), "victim");
    std::string failure;
    EXPECT_FALSE(keystore::hostStoreHealthy(&failure));
    EXPECT_EQ(failure, "machine persistence failed");
    ::unlink((host + "/" + file).c_str());
  }
  // Once failed, every save is refused and the first text stays.
  ASSERT_TRUE(configure(&error)) << error;
  // failHostStore latches a failure by hand; both saves are then refused, so relays is never
  // created.
  keystore::failHostStore("first");
  EXPECT_FALSE(keystore::save_relays(tesk_relay_config{}));
  EXPECT_FALSE(keystore::save_clients(tesk_client_list{}));
  std::string failure;
  EXPECT_FALSE(keystore::hostStoreHealthy(&failure));
  EXPECT_EQ(failure, "first");
  EXPECT_FALSE(exists(host + "/relays"));
}

TEST_F(MachineStore, FirstFailureIsLatchedAndRefusesEveryLaterWrite) {
  std::string error;
  ASSERT_TRUE(configure(&error)) << error;
  keystore::failHostStore("first");
  // A second failure does not replace the first text.
  keystore::failHostStore("second");
  std::string failure;
  EXPECT_FALSE(keystore::hostStoreHealthy(&failure));
  EXPECT_EQ(failure, "first");
  EXPECT_FALSE(keystore::writeHostFile(u"host_id", "1\n", 2));
  EXPECT_FALSE(keystore::save_password_blob("zavizuviru-pw1"));
  tesk_keypair pair;
  EXPECT_THROW(keystore::load_or_create_identity(&pair, nullptr), std::runtime_error);
  // Unlike configure(), this call does not reset, so the latch stays and its text becomes the
  // error.
  EXPECT_FALSE(keystore::configureHostStore(keystore::HostStoreScope::Machine, &error));
  EXPECT_EQ(error, "first");
}

TEST_F(MachineStore, WritesRefuseALinkAtTheTarget) {
  std::string error;
  ASSERT_TRUE(configure(&error)) << error;
  write_all(tree.root() + "/victim", "victim");
  ASSERT_EQ(::symlink((tree.root() + "/victim").c_str(), (host + "/host_id").c_str()), 0);
  // writeHostFile refuses a link at its target the same way, latching "machine file write failed".
  EXPECT_FALSE(keystore::writeHostFile(u"host_id", "1\n", 2));
  EXPECT_EQ(read_all(tree.root() + "/victim"), "victim");
  std::string failure;
  EXPECT_FALSE(keystore::hostStoreHealthy(&failure));
  EXPECT_EQ(failure, "machine file write failed");
}

TEST_F(MachineStore, LooseLogFileLatchesTheStore) {
  std::string error;
  ASSERT_TRUE(configure(&error)) << error;
  const std::string folder = tree.root() + "/logs";
  ::mkdir(folder.c_str(), 0700);
  write_all(folder + "/host.log", "old\r\n");
  ::chmod((folder + "/host.log").c_str(), 0644);
  // The log file is left at mode 0644; opening the log in that folder writes nothing, the old
  // content stays, and the store latches "machine log protection invalid".
  log_open(false, to_wide(folder));
  hlog("not written");
  log_close();
  EXPECT_EQ(read_all(folder + "/host.log"), "old\r\n");
  std::string failure;
  EXPECT_FALSE(keystore::hostStoreHealthy(&failure));
  EXPECT_EQ(failure, "machine log protection invalid");
}

}  // namespace
