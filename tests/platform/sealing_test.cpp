/*
 * Exercises sealing of small secrets with a per-user key kept in the state folder, apart from the
 * config store that holds the sealed files. The fixture builds the store folders, and its helpers
 * seal and open with a fixed description through a key place derived from the store path on every
 * call. The tests check the blob layout and key file permissions. They check that damaged or
 * mismatched blobs fail without touching the output, that a lost key is never recreated while
 * sealed files remain, and that failures are reported by cause. They also cover listing sealed
 * files by their leading bytes, a failing random source, the root-only machine key tied to the
 * machine id, and how the user folders are resolved.
 */
#include <gtest/gtest.h>

#include "platform/sealing.h"
#include "platform/user_folders.h"
#include "support/fakes.h"
#include "support/temp_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using zz_test::exists;
using zz_test::read_all;
using zz_test::write_all;

// Copies the characters as raw bytes, so a string and a blob can be compared directly.
std::vector<uint8_t> bytes(const std::string &s) { return {s.begin(), s.end()}; }

class Sealing : public ::testing::Test {
 protected:
  zz_test::TempHome home;
  // Initialised after home only because home is declared first; swapping the two members would
  // read the folder of an unconstructed object.
  std::string store = home.config_dir();
  void SetUp() override {
    // The parent comes first because mkdir does not create missing parents; either call fails the
    // test if the folder already exists.
    ASSERT_EQ(::mkdir((home.root() + "/config").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
  }
  platform::SealKeyPlace place() { return platform::user_seal_key(store); }
  // Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in functions
  // returning void.
  std::vector<uint8_t> sealed(const std::string &text) {
    std::vector<uint8_t> in = bytes(text), out;
    EXPECT_TRUE(platform::seal(place(), "ZaviZuviru", in.data(), in.size(), &out));
    return out;
  }
  // The default matches the description used by sealed(), so a caller passes another one only to
  // test that the description is bound into the blob.
  bool opens(const std::vector<uint8_t> &blob, std::vector<uint8_t> *out, const std::string &desc = "ZaviZuviru") {
    return platform::unseal(place(), desc, blob.data(), blob.size(), out);
  }
};

TEST_F(Sealing, RoundTripCreatesAPrivateKeyOutsideTheStore) {
  std::vector<uint8_t> blob = sealed("secret text");
  // The plaintext is 11 bytes, so the blob is exactly that plus the fixed overhead; the ciphertext
  // adds no length of its own.
  ASSERT_EQ(blob.size(), platform::kSealOverhead + 11);
  // These leading bytes are also what sealed_files_in matches on.
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "ZZS1");
  // The key lives under the state folder, not inside the store that holds the sealed files.
  const std::string key = home.state_dir() + "/keys/seal.key";
  EXPECT_EQ(zz_test::mode_of(key), 0600u);
  EXPECT_EQ(zz_test::mode_of(home.state_dir() + "/keys"), 0700u);
  // The key file holds exactly 32 bytes.
  EXPECT_EQ(read_all(key).size(), 32u);
  std::vector<uint8_t> out;
  ASSERT_TRUE(opens(blob, &out));
  EXPECT_EQ(out, bytes("secret text"));
  // Sealing the same text a second time must give a different blob.
  EXPECT_NE(sealed("secret text"), blob);  // a fresh nonce every time
}

TEST_F(Sealing, DamagedBlobsAreRefused) {
  const std::vector<uint8_t> blob = sealed("identity digits");
  std::vector<std::vector<uint8_t>> bad;
  bad.emplace_back(blob.begin(), blob.end() - 1);                         // truncated tag
  bad.emplace_back(blob.begin(), blob.begin() + platform::kSealOverhead - 1);  // shorter than any blob
  // The four offsets each flip a single bit in one region of the blob; any of them must make
  // authentication fail.
  for (size_t at : {size_t(0), size_t(5), size_t(30), blob.size() - 1}) {  // magic, nonce, text, tag
    bad.push_back(blob);
    bad.back()[at] ^= 0x01;
  }
  for (size_t i = 0; i < bad.size(); ++i) {
    // Filled beforehand so the check below proves that a refused open leaves the output untouched.
    std::vector<uint8_t> out = bytes("kept");
    EXPECT_FALSE(opens(bad[i], &out)) << i;
    EXPECT_EQ(out, bytes("kept")) << i;
  }
  std::vector<uint8_t> out;
  EXPECT_FALSE(opens(blob, &out, "Another"));  // the description is bound in
}

// Making a new key here would strand the existing sealed identity file, so seal refuses and leaves
// the key absent.
TEST_F(Sealing, ALostKeyIsNeverReplacedWhileSealedFilesExist) {
  const std::vector<uint8_t> blob_x = sealed("x");
  write_all(store + "/identity", std::string(blob_x.begin(), blob_x.end()));
  const std::string key = home.state_dir() + "/keys/seal.key";
  ASSERT_EQ(::unlink(key.c_str()), 0);
  std::vector<uint8_t> in = bytes("y"), out;
  EXPECT_FALSE(platform::seal(place(), "ZaviZuviru", in.data(), in.size(), &out));
  EXPECT_FALSE(exists(key));
  // Opening never creates a key.
  ASSERT_EQ(::unlink((store + "/identity").c_str()), 0);
  // An all-zero blob of a plausible length, opened once no sealed file is left; it still fails and
  // still creates no key.
  std::vector<uint8_t> blob(platform::kSealOverhead + 1, 0);
  EXPECT_FALSE(opens(blob, &out));
  EXPECT_FALSE(exists(key));
}

// The key bytes are still right, but a key that group or others can read is refused.
TEST_F(Sealing, AKeyFileOthersCanReadIsNotUsed) {
  std::vector<uint8_t> blob = sealed("x");
  const std::string key = home.state_dir() + "/keys/seal.key";
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  std::vector<uint8_t> out;
  EXPECT_FALSE(opens(blob, &out));
}

// A blob without its key is locked, not damaged: the key store leaves it as
// it is only when this tells the two apart.
TEST_F(Sealing, AFailedOpenTellsAMissingKeyFromADamagedBlob) {
  using Why = platform::UnsealFailure;
  const std::vector<uint8_t> blob = sealed("x");
  const std::string key = home.state_dir() + "/keys/seal.key";
  // Kept so each case below can restore the original key before applying its own change.
  const std::string key_bytes = read_all(key);
  std::vector<uint8_t> tampered = blob;
  // Flips a bit inside the ciphertext region, with the key left intact.
  tampered[30] ^= 1;
  struct Case {
    const char *what;
    std::function<void()> change;  // done to the key before the open
    const std::vector<uint8_t> &blob;
    Why why;
  } cases[] = {
      {"all well", [] {}, blob, Why::None},
      {"key file deleted", [&] { ASSERT_EQ(::unlink(key.c_str()), 0); }, blob, Why::KeyMissing},
      {"key folder deleted", [&] { zz_test::remove_tree(home.state_dir() + "/keys"); }, blob, Why::KeyMissing},
      {"key others can read", [&] { ASSERT_EQ(::chmod(key.c_str(), 0644), 0); }, blob, Why::KeyUnusable},
      {"key cut short", [&] { write_all(key, key_bytes.substr(0, 31)); }, blob, Why::KeyUnusable},
      {"another key", [&] { write_all(key, std::string(32, 'k')); }, blob, Why::Damaged},
      {"tampered blob", [] {}, tampered, Why::Damaged},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ::mkdir(home.state_dir().c_str(), 0700);
    ::mkdir((home.state_dir() + "/keys").c_str(), 0700);
    // Every case starts from the same state: the folders are recreated (mkdir errors are ignored
    // when they exist), the key is rewritten and its mode is reset to 0600, because an earlier
    // case may have deleted or chmodded it.
    write_all(key, key_bytes);
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    c.change();
    std::vector<uint8_t> out;
    // Preset to a wrong value for the all-well case, so the test proves unseal writes None on
    // success; unseal returns true only when the expected cause is None.
    Why why = Why::Damaged;
    EXPECT_EQ(platform::unseal(place(), "ZaviZuviru", c.blob.data(), c.blob.size(), &out, &why), c.why == Why::None);
    EXPECT_EQ(why, c.why);
  }
}

// The store holds two blobs, a text file and a 3-byte file that starts like the magic but is
// shorter than any blob; only the two blobs are listed, in name order.
TEST_F(Sealing, SealedFilesAreListedByTheirFirstBytes) {
  for (const char *name : {"identity", "relays"}) {
    const std::vector<uint8_t> blob = sealed(name);
    write_all(store + "/" + name, std::string(blob.begin(), blob.end()));
  }
  write_all(store + "/known-hosts.txt", "zavizuviru-hosts-v1\n");
  write_all(store + "/ZZS", "ZZS");  // too short to be a blob
  // Prefilled so the check proves that the list is replaced, not appended to.
  std::vector<std::string> names = {"stale"};
  ASSERT_TRUE(platform::sealed_files_in(store, &names));
  EXPECT_EQ(names, (std::vector<std::string>{"identity", "relays"}));
  // A missing folder is not an error: the call succeeds and the list comes back empty.
  ASSERT_TRUE(platform::sealed_files_in(store + "/missing", &names));
  EXPECT_TRUE(names.empty());
}

TEST_F(Sealing, RandomFailureSealsNothing) {
  zz_test::FakeRandom random;
  random.set_failing(true);
  std::vector<uint8_t> in = bytes("x"), out;
  // With the random source failing, seal reports failure and leaves out empty rather than writing
  // a partial blob.
  EXPECT_FALSE(platform::seal(place(), "ZaviZuviru", in.data(), in.size(), &out));
  EXPECT_TRUE(out.empty());
}

TEST(MachineSealing, KeyIsBoundToTheMachineId) {
  // Skipped unless the test runs as root.
  if (::geteuid() != 0) GTEST_SKIP() << "the machine key must be owned by root";
  zz_test::TempHome tree;
  const std::string root = tree.root() + "/machine", id = tree.root() + "/machine-id";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  write_all(id, "0123456789abcdef0123456789abcdef\n");
  // Points the machine key folder and the machine-id file at the temporary tree; the empty paths
  // at the end restore the defaults.
  platform::set_machine_paths_for_tests(root, id);
  const platform::SealKeyPlace place = platform::machine_seal_key(root + "/Host");
  std::vector<uint8_t> in = bytes("machine secret"), blob, out;
  ASSERT_TRUE(platform::seal(place, "ZaviZuviru", in.data(), in.size(), &blob));
  ASSERT_TRUE(platform::unseal(place, "ZaviZuviru", blob.data(), blob.size(), &out));
  EXPECT_EQ(out, in);
  // A changed machine id makes the same blob fail to open, and so does a missing id file.
  write_all(id, "fedcba9876543210fedcba9876543210\n");
  EXPECT_FALSE(platform::unseal(place, "ZaviZuviru", blob.data(), blob.size(), &out));
  ::unlink(id.c_str());
  EXPECT_FALSE(platform::unseal(place, "ZaviZuviru", blob.data(), blob.size(), &out));
  platform::set_machine_paths_for_tests("", "");
}

// TempHome sets the config home to root/config; a relative XDG_CONFIG_HOME is ignored in favour of
// HOME/.config, and an unset XDG_STATE_HOME falls back to HOME/.local/state.
TEST(UserFolders, FollowXdgThenHomeAndNeverTheCurrentFolder) {
  zz_test::TempHome home;
  EXPECT_EQ(platform::config_home(), home.root() + "/config");
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(platform::config_home(), home.root() + "/.config");
  EXPECT_EQ(platform::state_home(), home.root() + "/.local/state");
  ::setenv("HOME", "relative", 1);  // then the password database decides
  // With HOME relative, the home folder is either empty or an absolute path, never one relative to
  // the working folder.
  EXPECT_TRUE(platform::home_dir().empty() || platform::home_dir()[0] == '/');
}

}  // namespace
