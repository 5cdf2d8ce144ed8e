/*
 * Drives the per-user key store end to end inside a temporary home: each test configures the User
 * scope, opens the host log and calls load_or_create_identity, the host file helpers or the
 * password record helpers, then checks files, permission bits and log lines on disk. The UserStore
 * fixture holds the shared state: a TempHome, a zero umask so the modes seen are the ones the
 * store chose, and the config and log paths taken from that home. The store's scope is latched
 * across the process, so SetUp, TearDown and every run() reset it first. run() repeats one
 * start-up, which lets a test simulate several launches in a row.
 */
#include <gtest/gtest.h>

#include "support/fakes.h"
#include "support/temp_home.h"
#include "system/folders.h"
#include "system/keystore.h"
#include "system/log/hostlog.h"
#include "system/text.h"
#include "platform/user_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using zz_test::exists;
using zz_test::mode_of;
using zz_test::read_all;
using zz_test::write_all;

// Renders the public key's short code with tesk_key_code and returns it as a string, so comparing
// two pairs prints readable codes when they differ.
std::string code_of(const tesk_keypair &pair) {
  char code[10];
  tesk_key_code(code, pair.public_key);
  return code;
}

// One run of the viewer's start-up: configure, open the log, load the identity.
class UserStore : public ::testing::Test {
 protected:
  // Declared first on purpose: members are initialised in declaration order, so store and log can
  // be computed from home.
  zz_test::TempHome home;
  // ::umask returns the previous mask; it is saved here so TearDown can put it back.
  mode_t old_umask = ::umask(0);  // files and folders must be private whatever the umask
  std::string store = home.config_dir();
  std::string log = home.state_dir() + "/host.log";

  // Resets before each test so a scope configured by an earlier test in the same process does not
  // carry over.
  void SetUp() override { keystore::resetHostStoreForTests(); }
  // Closes the log before resetting the store and restores the umask saved when the fixture was
  // built.
  void TearDown() override {
    log_close();
    keystore::resetHostStoreForTests();
    ::umask(old_umask);
  }
  // One launch: reset, configure the User scope, open the log, load or create the identity, close
  // the log. why is passed through so tests can read the explanation given when loading fails.
  bool run(tesk_keypair *pair, bool *created, std::string *why = nullptr) {
    keystore::resetHostStoreForTests();
    std::string error;
    // EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
    // returning void; a failed configure is reported and the load is still attempted.
    EXPECT_TRUE(keystore::configureHostStore(keystore::HostStoreScope::User, &error)) << error;
    log_open(false);
    bool ok = keystore::load_or_create_identity(pair, created, why);
    log_close();
    return ok;
  }
};

// The first launch must create the identity file with mode 0600 and every folder on the way with
// mode 0700, and the second launch must load the very same pair.
TEST_F(UserStore, FirstRunCreatesAPrivateIdentityAndTheNextLoadsIt) {
  tesk_keypair first{}, second{};
  bool created = false;
  ASSERT_TRUE(run(&first, &created));
  EXPECT_TRUE(created);
  EXPECT_EQ(mode_of(store + "/identity"), 0600u);
  for (const std::string &dir : {home.root() + "/config", store, home.state_dir(), home.state_dir() + "/keys"}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  EXPECT_NE(read_all(log).find("identity: created a new key for this PC (" + store + "/identity)"),
            std::string::npos);
  const std::string blob = read_all(store + "/identity");
  EXPECT_EQ(blob.substr(0, 4), "ZZS1");
  // Searches the whole file for the first four bytes of the secret; not finding them is a rough
  // check that the key is not stored in the clear.
  EXPECT_EQ(blob.find(std::string(reinterpret_cast<char *>(first.secret), 4)), std::string::npos);

  ASSERT_TRUE(run(&second, &created));
  EXPECT_FALSE(created);
  EXPECT_EQ(code_of(second), code_of(first));
  // Compares the full structs byte for byte, secret included, which is stronger than comparing the
  // short codes just above.
  EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0);
}

// Each kind of damage must make the next launch move the file aside under a fresh name, log why,
// and create a new identity.
TEST_F(UserStore, UnusableIdentityIsKeptAsideAndReplaced) {
  tesk_keypair original{};
  bool created = false;
  ASSERT_TRUE(run(&original, &created));
  const std::string blob = read_all(store + "/identity");
  const std::string key_file = home.state_dir() + "/keys/seal.key";

  // Each damage function receives the identity path, the sealing key path and the original blob,
  // and uses only the ones it needs.
  struct Case {
    const char *what;
    void (*damage)(const std::string &identity, const std::string &key_file, const std::string &blob);
  } cases[] = {
      {"changed sealing key",
       [](const std::string &, const std::string &key, const std::string &) { write_all(key, std::string(32, 'k')); }},
      {"truncated blob",
       [](const std::string &id, const std::string &, const std::string &b) { write_all(id, b.substr(0, b.size() - 1)); }},
      {"tampered blob",
       [](const std::string &id, const std::string &, const std::string &b) {
         std::string t = b;
         // Flipping one bit at offset 40 leaves the length and the prefix intact, so only a
         // content check can notice it.
         t[40] ^= 1;
         write_all(id, t);
       }},
  };
  std::vector<std::string> kept;  // every damaged identity, each under its own name
  // Each case first writes back the original blob, so every damage is applied to the file as the
  // first launch wrote it.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_all(store + "/identity", blob);
    c.damage(store + "/identity", key_file, blob);
    kept.push_back(read_all(store + "/identity"));
    // The first damaged copy is expected as identity.bad and later ones get a numeric suffix; for
    // example the third case, with kept.size() of 3, expects identity.bad.2.
    const std::string name = kept.size() == 1 ? "identity.bad" : "identity.bad." + std::to_string(kept.size() - 1);
    ::truncate(log.c_str(), 0);
    tesk_keypair next{};
    // A damaged identity is not a failure: the launch succeeds with created set.
    ASSERT_TRUE(run(&next, &created));
    EXPECT_TRUE(created);
    EXPECT_NE(code_of(next), code_of(original));
    const std::string text = read_all(log);
    EXPECT_NE(text.find("identity: " + store + "/identity is unreadable (another user's or damaged; kept as " + name +
                        "): NEW identity, paired devices must pair again"),
              std::string::npos);
    EXPECT_NE(text.find("identity: created a new key for this PC"), std::string::npos);
  }
  // A later damaged identity never replaces an earlier one.
  for (size_t i = 0; i < kept.size(); ++i) {
    // Index 0 maps to identity.bad and index i to identity.bad.i, each of which must still hold
    // the bytes kept for it.
    EXPECT_TRUE(read_all(store + (i == 0 ? "/identity.bad" : "/identity.bad." + std::to_string(i))) == kept[i]) << i;
  }
}

// Runs alternate between the state folder that holds the sealing key (S1)
// and an empty one (S2): the identity must come back unchanged every time.
TEST_F(UserStore, AMissingSealingKeyLocksTheIdentityUntilTheKeyIsBack) {
  // s1 is the state root the first run used; s2 is an empty one whose key path below is where the
  // store would look once XDG_STATE_HOME points at it.
  const std::string s1 = home.root() + "/state", s2 = home.root() + "/state2";
  const std::string key2 = s2 + "/ZaviZuviru/keys/seal.key";
  tesk_keypair first{};
  bool created = false;
  ASSERT_TRUE(run(&first, &created));
  const std::string blob = read_all(store + "/identity");
  // Two rounds show that a refused load leaves nothing behind that spoils the next successful
  // load, and that the refusal repeats.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ::setenv("XDG_STATE_HOME", s2.c_str(), 1);
    tesk_keypair locked;
    // Filled with a nonzero pattern so the check below can tell that the callee cleared the pair
    // rather than leaving it untouched.
    std::memset(&locked, 0xAA, sizeof locked);
    std::string why;
    EXPECT_FALSE(run(&locked, &created, &why));
    EXPECT_FALSE(created);
    // OR-ing the two first bytes gives zero only if both were cleared.
    EXPECT_EQ(locked.secret[0] | locked.public_key[0], 0);  // no half-made key pair for the caller
    EXPECT_TRUE(read_all(store + "/identity") == blob);     // left exactly as it was
    EXPECT_FALSE(exists(store + "/identity.bad"));
    EXPECT_FALSE(exists(key2));  // no key was made that a new identity could be sealed under
    for (const std::string &part :
         {std::string("This PC's identity cannot be opened because its key file is missing."),
          "Identity: " + store + "/identity\n", "Key file: " + key2 + "\n",
          "restore the folder " + s2 + "/ZaviZuviru/keys", "move these files out of " + store + ": identity."}) {
      // Each expected fragment of the explanation must appear somewhere in why; the full text is
      // printed on failure.
      EXPECT_NE(why.find(part), std::string::npos) << part << "\nin: " << why;
    }
    // The log follows XDG_STATE_HOME, so this run's log line is in s2's host.log and not in the
    // fixture's log path.
    EXPECT_NE(read_all(s2 + "/ZaviZuviru/host.log")
                  .find("identity: " + store + "/identity cannot be opened: its sealing key " + key2 +
                        " is missing; left as it is"),
              std::string::npos);

    ::setenv("XDG_STATE_HOME", s1.c_str(), 1);
    // With the key folder back, the same identity loads again and nothing new is created.
    tesk_keypair again{};
    ASSERT_TRUE(run(&again, &created));
    EXPECT_FALSE(created);
    EXPECT_EQ(std::memcmp(&again, &first, sizeof first), 0);
  }
}

// A key file that others may read (mode 0644) is refused like a missing one; after chmod back to
// 0600 the original identity loads again.
TEST_F(UserStore, AKeyFileThatCannotBeUsedAlsoLocksTheIdentity) {
  tesk_keypair first{};
  bool created = false;
  ASSERT_TRUE(run(&first, &created));
  const std::string blob = read_all(store + "/identity");
  const std::string key = home.state_dir() + "/keys/seal.key";
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  std::string why;
  tesk_keypair locked{};
  EXPECT_FALSE(run(&locked, &created, &why));
  EXPECT_NE(why.find("its key file cannot be used"), std::string::npos) << why;
  EXPECT_TRUE(read_all(store + "/identity") == blob);
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  tesk_keypair again{};
  ASSERT_TRUE(run(&again, &created));
  EXPECT_FALSE(created);
  EXPECT_EQ(std::memcmp(&again, &first, sizeof first), 0);
}

TEST_F(UserStore, ADamagedIdentityThatCannotBeKeptAsideIsNotReplaced) {
  tesk_keypair original{};
  bool created = false;
  ASSERT_TRUE(run(&original, &created));
  // Keeps the expected prefix but holds no usable content after it.
  const std::string damaged = "ZZS1 but nothing after";
  write_all(store + "/identity", damaged);
  // Every copy name taken, and the oldest a folder that cannot be deleted.
  ASSERT_EQ(::mkdir((store + "/identity.bad").c_str(), 0700), 0);
  // A file inside makes identity.bad a non-empty folder, so it cannot be removed or overwritten by
  // a plain file.
  write_all(store + "/identity.bad/inside", "x");
  // Fills identity.bad.1 to identity.bad.9, so together with the folder every name tried here is
  // taken.
  for (int i = 1; i <= 9; ++i) write_all(store + "/identity.bad." + std::to_string(i), "older");
  ::truncate(log.c_str(), 0);
  tesk_keypair next{};
  ASSERT_TRUE(run(&next, &created));  // a throw-away identity for this run
  EXPECT_NE(code_of(next), code_of(original));
  // Since the damaged file could not be moved aside, it must stay exactly as written.
  EXPECT_EQ(read_all(store + "/identity"), damaged);
  const std::string text = read_all(log);
  EXPECT_NE(text.find("(another user's or damaged; could not be moved aside)"), std::string::npos) << text;
  EXPECT_NE(text.find("this identity lasts until quit"), std::string::npos) << text;
}

// With the random source failing, the load must return false and write no identity file, instead
// of reporting success with a zero key.
TEST_F(UserStore, FailedKeyGenerationIsAnErrorNotAZeroIdentity) {
  ASSERT_TRUE(keystore::configureHostStore(keystore::HostStoreScope::User, nullptr));
  log_open(false);
  zz_test::FakeRandom random;
  random.set_failing(true);
  // Nonzero fill, as in the locked-key test.
  tesk_keypair pair;
  std::memset(&pair, 0xAA, sizeof pair);
  bool created = false;
  EXPECT_FALSE(keystore::load_or_create_identity(&pair, &created));
  EXPECT_FALSE(exists(store + "/identity"));
  // The log is closed before its file is read.
  log_close();
  EXPECT_NE(read_all(log).find("identity: key generation failed"), std::string::npos);
}

// The first configureHostStore call fixes the scope: repeating the same scope succeeds, a
// different one is refused with a fixed message, and the directory getters agree with the config
// folder.
TEST_F(UserStore, ScopeIsFixedByTheFirstCall) {
  std::string error;
  EXPECT_TRUE(keystore::configureHostStore(keystore::HostStoreScope::User, &error));
  EXPECT_FALSE(exists(store));  // nothing is created by configuring
  EXPECT_TRUE(keystore::configureHostStore(keystore::HostStoreScope::User, &error));
  EXPECT_FALSE(keystore::configureHostStore(keystore::HostStoreScope::Machine, &error));
  EXPECT_EQ(error, "Host store scope already configured");
  EXPECT_EQ(keystore::hostStoreScope(), keystore::HostStoreScope::User);
  // hostStoreDirectory and app_data_dir must both resolve to the fixture's config folder.
  EXPECT_EQ(to_utf8(keystore::hostStoreDirectory()), store);
  EXPECT_EQ(to_utf8(app_data_dir()), store);
  EXPECT_EQ(mode_of(store), 0700u);
  EXPECT_TRUE(keystore::verifyHostProtection());
}

// With no XDG variables, a relative HOME and the password database ignored, no home folder can be
// found, and nothing may be written relative to the working directory.
TEST_F(UserStore, WithoutAHomeTheStoreIsUnavailable) {
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_STATE_HOME");
  ::setenv("HOME", "not/absolute", 1);
  // Turned off again at the end of the test so later tests can find the home through the password
  // database.
  platform::ignore_password_db_for_tests(true);
  std::string error;
  EXPECT_FALSE(keystore::configureHostStore(keystore::HostStoreScope::User, &error));
  EXPECT_EQ(error, "no home folder for the per-user key store");
  EXPECT_TRUE(app_data_dir().empty());
  tesk_keypair pair{};
  bool created = false;
  keystore::load_or_create_identity(&pair, &created);  // never lands in the current folder
  // Neither the identity file nor "not", the first component of the relative HOME, may appear in
  // the working directory.
  EXPECT_FALSE(exists("identity"));
  EXPECT_FALSE(exists("not"));
  EXPECT_FALSE(keystore::writeHostFile(u"host_id", "1\n", 2));
  platform::ignore_password_db_for_tests(false);
}

// Host file names are single plain names: path steps, either slash, a dotted name, "." and an
// empty name are refused for both reads and writes.
TEST_F(UserStore, HostFileNamesAreCheckedForReadsAndWrites) {
  ASSERT_TRUE(keystore::configureHostStore(keystore::HostStoreScope::User, nullptr));
  ASSERT_TRUE(keystore::writeHostFile(u"host_id", "123\n", 4));
  EXPECT_EQ(mode_of(store + "/host_id"), 0600u);
  std::string out;
  ASSERT_TRUE(keystore::readHostFile(u"host_id", &out));
  EXPECT_EQ(out, "123\n");
  // Places a file one level above the config folder, where "../secret" would lead if it were
  // accepted.
  write_all(home.config_dir() + "/../secret", "outside");
  for (const char16_t *bad : {u"../secret", u"a/b", u"a\\b", u"host_id.txt", u".", u""}) {
    // Sentinel value: a refused read must leave the output string as it was.
    std::string got = "kept";
    EXPECT_FALSE(keystore::readHostFile(bad, &got)) << to_utf8(bad);
    EXPECT_EQ(got, "kept");
    EXPECT_FALSE(keystore::writeHostFile(bad, "x", 1)) << to_utf8(bad);
  }
  // A missing file and a null name are both reported as failed reads.
  EXPECT_FALSE(keystore::readHostFile(u"missing", &out));
  EXPECT_FALSE(keystore::readHostFile(nullptr, &out));
  EXPECT_TRUE(keystore::hostStoreHealthy(nullptr));  // refused names latch nothing
}

// The pairing password record is sealed on disk but returned exactly as saved; the store does not
// parse it.
TEST_F(UserStore, PasswordRecordRoundTripsAndIsReturnedUncheckedPerUser) {
  ASSERT_TRUE(keystore::configureHostStore(keystore::HostStoreScope::User, nullptr));
  // Empty when nothing has been saved yet.
  EXPECT_EQ(keystore::load_password_blob(), "");
  // Looks like a password record but is only stored and returned, so any text round-trips.
  const std::string odd = "zavizuviru-pw1 short 7 17 hash";
  ASSERT_TRUE(keystore::save_password_blob(odd));
  // The saved file starts with the same four-byte prefix as the sealed identity.
  EXPECT_EQ(read_all(store + "/pairing_password").substr(0, 4), "ZZS1");
  EXPECT_EQ(keystore::load_password_blob(), odd);
  keystore::delete_password_blob();
  EXPECT_FALSE(exists(store + "/pairing_password"));
  keystore::delete_password_blob();  // missing: nothing happens
}

// 1048575 bytes (2^20 - 1) read back in full, while a file of 2^20 bytes is written but refused on
// read.
TEST_F(UserStore, StoreFileReadsAreCappedJustBelowOneMebibyte) {
  ASSERT_TRUE(keystore::configureHostStore(keystore::HostStoreScope::User, nullptr));
  ASSERT_TRUE(keystore::writeHostFile(u"big", std::string(1048575, 'x').data(), 1048575));
  std::string out;
  EXPECT_TRUE(keystore::readHostFile(u"big", &out));
  EXPECT_EQ(out.size(), 1048575u);
  ASSERT_TRUE(keystore::writeHostFile(u"big", std::string(1048576, 'x').data(), 1048576));
  EXPECT_FALSE(keystore::readHostFile(u"big", &out));
  // A sealed file that long reads as unreadable: the password is then off.
  write_all(store + "/pairing_password", std::string(1048576, 'x'));
  log_open(false);
  EXPECT_EQ(keystore::load_password_blob(), "");
  log_close();
  EXPECT_NE(read_all(log).find("pairing_password is unreadable: password pairing is off"), std::string::npos);
}

}  // namespace
