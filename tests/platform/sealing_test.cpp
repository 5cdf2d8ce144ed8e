#include <gtest/gtest.h>

#include "platform/sealing.h"
#include "platform/user_folders.h"
#include "support/fakes.h"
#include "support/temp_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using zz_test::exists;
using zz_test::read_all;
using zz_test::write_all;

std::vector<uint8_t> bytes(const std::string &s) { return {s.begin(), s.end()}; }

class Sealing : public ::testing::Test {
 protected:
  zz_test::TempHome home;
  std::string store = home.config_dir();
  void SetUp() override {
    ASSERT_EQ(::mkdir((home.root() + "/config").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
  }
  platform::SealKeyPlace place() { return platform::user_seal_key(store); }
  std::vector<uint8_t> sealed(const std::string &text) {
    std::vector<uint8_t> in = bytes(text), out;
    EXPECT_TRUE(platform::seal(place(), "ZaviZuviru", in.data(), in.size(), &out));
    return out;
  }
  bool opens(const std::vector<uint8_t> &blob, std::vector<uint8_t> *out, const std::string &desc = "ZaviZuviru") {
    return platform::unseal(place(), desc, blob.data(), blob.size(), out);
  }
};

TEST_F(Sealing, RoundTripCreatesAPrivateKeyOutsideTheStore) {
  std::vector<uint8_t> blob = sealed("secret text");
  ASSERT_EQ(blob.size(), platform::kSealOverhead + 11);
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "ZZS1");
  const std::string key = home.state_dir() + "/keys/seal.key";
  EXPECT_EQ(zz_test::mode_of(key), 0600u);
  EXPECT_EQ(zz_test::mode_of(home.state_dir() + "/keys"), 0700u);
  EXPECT_EQ(read_all(key).size(), 32u);
  std::vector<uint8_t> out;
  ASSERT_TRUE(opens(blob, &out));
  EXPECT_EQ(out, bytes("secret text"));
  EXPECT_NE(sealed("secret text"), blob);  // a fresh nonce every time
}

TEST_F(Sealing, DamagedBlobsAreRefused) {
  const std::vector<uint8_t> blob = sealed("identity digits");
  std::vector<std::vector<uint8_t>> bad;
  bad.emplace_back(blob.begin(), blob.end() - 1);                         // truncated tag
  bad.emplace_back(blob.begin(), blob.begin() + platform::kSealOverhead - 1);  // shorter than any blob
  for (size_t at : {size_t(0), size_t(5), size_t(30), blob.size() - 1}) {  // magic, nonce, text, tag
    bad.push_back(blob);
    bad.back()[at] ^= 0x01;
  }
  for (size_t i = 0; i < bad.size(); ++i) {
    std::vector<uint8_t> out = bytes("kept");
    EXPECT_FALSE(opens(bad[i], &out)) << i;
    EXPECT_EQ(out, bytes("kept")) << i;
  }
  std::vector<uint8_t> out;
  EXPECT_FALSE(opens(blob, &out, "Another"));  // the description is bound in
}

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
  std::vector<uint8_t> blob(platform::kSealOverhead + 1, 0);
  EXPECT_FALSE(opens(blob, &out));
  EXPECT_FALSE(exists(key));
}

TEST_F(Sealing, AKeyFileOthersCanReadIsNotUsed) {
  std::vector<uint8_t> blob = sealed("x");
  const std::string key = home.state_dir() + "/keys/seal.key";
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  std::vector<uint8_t> out;
  EXPECT_FALSE(opens(blob, &out));
}

TEST_F(Sealing, RandomFailureSealsNothing) {
  zz_test::FakeRandom random;
  random.set_failing(true);
  std::vector<uint8_t> in = bytes("x"), out;
  EXPECT_FALSE(platform::seal(place(), "ZaviZuviru", in.data(), in.size(), &out));
  EXPECT_TRUE(out.empty());
}

TEST(MachineSealing, KeyIsBoundToTheMachineId) {
  if (::geteuid() != 0) GTEST_SKIP() << "the machine key must be owned by root";
  zz_test::TempHome tree;
  const std::string root = tree.root() + "/machine", id = tree.root() + "/machine-id";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  write_all(id, "0123456789abcdef0123456789abcdef\n");
  platform::set_machine_paths_for_tests(root, id);
  const platform::SealKeyPlace place = platform::machine_seal_key(root + "/Host");
  std::vector<uint8_t> in = bytes("machine secret"), blob, out;
  ASSERT_TRUE(platform::seal(place, "ZaviZuviru", in.data(), in.size(), &blob));
  ASSERT_TRUE(platform::unseal(place, "ZaviZuviru", blob.data(), blob.size(), &out));
  EXPECT_EQ(out, in);
  write_all(id, "fedcba9876543210fedcba9876543210\n");
  EXPECT_FALSE(platform::unseal(place, "ZaviZuviru", blob.data(), blob.size(), &out));
  ::unlink(id.c_str());
  EXPECT_FALSE(platform::unseal(place, "ZaviZuviru", blob.data(), blob.size(), &out));
  platform::set_machine_paths_for_tests("", "");
}

TEST(UserFolders, FollowXdgThenHomeAndNeverTheCurrentFolder) {
  zz_test::TempHome home;
  EXPECT_EQ(platform::config_home(), home.root() + "/config");
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(platform::config_home(), home.root() + "/.config");
  EXPECT_EQ(platform::state_home(), home.root() + "/.local/state");
  ::setenv("HOME", "relative", 1);  // then the password database decides
  EXPECT_TRUE(platform::home_dir().empty() || platform::home_dir()[0] == '/');
}

}  // namespace
