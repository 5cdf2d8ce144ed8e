#include <gtest/gtest.h>

#include "platform/user_folders.h"
#include "support/temp_home.h"
#include "system/folders.h"
#include "system/hostlog.h"
#include "system/keystore.h"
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
    write_all(tree.root() + "/machine-id", "00112233445566778899aabbccddeeff\n");
    platform::set_machine_paths_for_tests(root, tree.root() + "/machine-id");
    keystore::resetHostStoreForTests();
  }
  void TearDown() override {
    log_close();
    keystore::resetHostStoreForTests();
    platform::set_machine_paths_for_tests("", "");
  }
  bool configure(std::string *error) {
    keystore::resetHostStoreForTests();
    return keystore::configureHostStore(keystore::HostStoreScope::Machine, error);
  }
};

TEST_F(MachineStore, ValidatesAndCreatesAPrivateStore) {
  std::string error;
  ASSERT_TRUE(configure(&error)) << error;
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(host), 0700u);
  EXPECT_EQ(mode_of(host + "/identity"), 0600u);
  EXPECT_EQ(to_utf8(app_data_dir()), host);
  EXPECT_TRUE(keystore::verifyHostProtection());
  // A second process finds the same sound store.
  ASSERT_TRUE(configure(&error)) << error;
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
    EXPECT_EQ(error, "machine file protection invalid");
    std::string failure;
    EXPECT_FALSE(keystore::hostStoreHealthy(&failure));
    EXPECT_EQ(failure, "machine file protection invalid");
    // Put the store back for the next case.
    ::unlink(identity.c_str());
    ::rmdir((host + "/sub").c_str());
    ::unlink((host + "/../elsewhere").c_str());
    write_all(identity, saved);
    ::chmod(identity.c_str(), 0600);
    ASSERT_TRUE(configure(&error)) << error;
  }
}

TEST_F(MachineStore, BadItemsStopTheStoreWithTheirText) {
  std::string error;
  ASSERT_TRUE(configure(&error)) << error;
  const std::string salt(32, 'a'), hash(64, 'b');
  struct Case {
    const char *file;
    std::string content;  // written sealed unless raw
    bool raw;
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
  };
  const std::string identity = read_all(host + "/identity");
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.content);
    const std::string path = host + "/" + c.file;
    if (c.raw) {
      write_all(path, c.content);
      ::chmod(path.c_str(), 0600);
    } else {
      ASSERT_TRUE(configure(&error)) << error;
      ASSERT_TRUE(c.file == std::string("pairing_password") ? keystore::save_password_blob(c.content)
                                                            : keystore::writeHostFile(u"scratch", "", 0));
      if (c.file == std::string("identity")) {
        // Seal the identity text through the password saver, then move it into place.
        ASSERT_TRUE(keystore::save_password_blob(c.content));
        ::rename((host + "/pairing_password").c_str(), path.c_str());
      }
    }
    const bool ok = configure(&error);
    if (c.text[0] == '\0') {
      EXPECT_TRUE(ok) << error;
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, c.text);
    }
    ::unlink(path.c_str());
    ::unlink((host + "/scratch").c_str());
    write_all(host + "/identity", identity);
    ::chmod((host + "/identity").c_str(), 0600);
  }
}

TEST_F(MachineStore, FirstFailureIsLatchedAndRefusesEveryLaterWrite) {
  std::string error;
  ASSERT_TRUE(configure(&error)) << error;
  keystore::failHostStore("first");
  keystore::failHostStore("second");
  std::string failure;
  EXPECT_FALSE(keystore::hostStoreHealthy(&failure));
  EXPECT_EQ(failure, "first");
  EXPECT_FALSE(keystore::writeHostFile(u"host_id", "1\n", 2));
  EXPECT_FALSE(keystore::save_password_blob("zavizuviru-pw1"));
  tesk_keypair pair;
  EXPECT_THROW(keystore::load_or_create_identity(&pair, nullptr), std::runtime_error);
  EXPECT_FALSE(keystore::configureHostStore(keystore::HostStoreScope::Machine, &error));
  EXPECT_EQ(error, "first");
}

TEST_F(MachineStore, WritesRefuseALinkAtTheTarget) {
  std::string error;
  ASSERT_TRUE(configure(&error)) << error;
  write_all(tree.root() + "/victim", "victim");
  ASSERT_EQ(::symlink((tree.root() + "/victim").c_str(), (host + "/host_id").c_str()), 0);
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
  log_open(false, to_wide(folder));
  hlog("not written");
  log_close();
  EXPECT_EQ(read_all(folder + "/host.log"), "old\r\n");
  std::string failure;
  EXPECT_FALSE(keystore::hostStoreHealthy(&failure));
  EXPECT_EQ(failure, "machine log protection invalid");
}

}  // namespace
