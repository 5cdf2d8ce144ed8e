// Single instance: the second taker knocks, the first hears it; displays are apart.
#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/private_file.h"
#include "platform/user_folders.h"
#include "support/temp_home.h"

namespace {

// Each test starts with XDG_RUNTIME_DIR unset, so the instance folder falls back to the state
// folder unless the test sets it.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("XDG_RUNTIME_DIR"); }
  zz_test::TempHome home_;
};

TEST_F(SingleInstanceTest, SecondTakerKnocksAndTheFirstHearsIt) {
  int argc = 1;
  char name[] = "t";
  char *argv[] = {name, nullptr};
  // QCoreApplication keeps references to argc and argv, so both must outlive app; the event loop
  // is what delivers a knock to the listener.
  QCoreApplication app(argc, argv);
  using Role = platform::SingleInstance::Role;
  Role r1, r2, r3;
  // The first taker of a display's lock gets Role::First and can listen; a later taker of the same
  // display gets Role::Second.
  auto first = platform::SingleInstance::acquire(":5", &r1);
  ASSERT_EQ(r1, Role::First);
  int knocks = 0;
  ASSERT_TRUE(first->listen([&] { ++knocks; }));
  auto second = platform::SingleInstance::acquire(":5", &r2);
  ASSERT_EQ(r2, Role::Second);
  // Another display of the same user is another instance.
  auto other = platform::SingleInstance::acquire("host/../:7", &r3);
  EXPECT_EQ(r3, Role::First);
  const std::string &p = other->lock_path();
  EXPECT_EQ(p.substr(p.rfind('/') + 1), "ZaviZuviruClient-v1-host_..__7.lock");  // no way out of the folder

  // The knock reaches first's callback only while events are processed, so the loop pumps them for
  // up to 10 s, 20 ms at a time.
  ASSERT_TRUE(second->knock());
  QElapsedTimer t;
  t.start();
  while (knocks == 0 && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(knocks, 1);
  struct stat st{};
  ASSERT_EQ(stat(first->socket_path().c_str(), &st), 0);
  // The socket has no group or other permission bits, and the instance folder is exactly 0700.
  EXPECT_EQ(st.st_mode & 077, 0u);  // this user only
  EXPECT_EQ(zz_test::mode_of(platform::instance_folder()) & 0777, 0700u);

  // Once the first is gone the lock is free again.
  first.reset();
  Role r4;
  auto again = platform::SingleInstance::acquire(":5", &r4);
  EXPECT_EQ(r4, Role::First);
}

TEST_F(SingleInstanceTest, ARuntimeFolderOthersCanEnterIsNotUsed) {
  std::string open_dir = home_.root() + "/run-open";
  ASSERT_EQ(mkdir(open_dir.c_str(), 0755), 0);
  // mkdir's mode is reduced by the umask, so chmod forces the folder to 0755.
  chmod(open_dir.c_str(), 0755);
  setenv("XDG_RUNTIME_DIR", open_dir.c_str(), 1);
  // rfind with position 0 is a prefix test: a runtime folder others can enter is skipped for one
  // under the state folder.
  EXPECT_EQ(platform::instance_folder().rfind(home_.state_dir(), 0), 0u);
  std::string own = home_.root() + "/run-own";
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  setenv("XDG_RUNTIME_DIR", own.c_str(), 1);
  EXPECT_EQ(platform::instance_folder(), own);
  unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(SingleInstanceTest, NoUsableFolderOrLockFailsWithTheReason) {
  using Role = platform::SingleInstance::Role;
  const std::string app = home_.root() + "/state/ZaviZuviru";
  // The display ":9" gives the lock name suffix "_9".
  const std::string lock = app + "/run/ZaviZuviruClient-v1-_9.lock";
  struct Case {
    const char *what;
    std::function<void()> make;
    std::vector<std::string> reason;  // parts of *why
  } cases[] = {
      {"state folder is a file",
       [&] {
         ASSERT_TRUE(platform::make_private_dirs(home_.root() + "/state"));
         zz_test::write_all(app, "x");
       },
       {"no private folder for the instance lock: XDG_RUNTIME_DIR is not set, and " + app +
        "/run cannot be made a private folder"}},
      {"runtime folder others can enter, run folder a link",
       [&] {
         const std::string open_dir = home_.root() + "/run-open";
         ASSERT_EQ(mkdir(open_dir.c_str(), 0755), 0);
         ASSERT_EQ(chmod(open_dir.c_str(), 0755), 0);
         setenv("XDG_RUNTIME_DIR", open_dir.c_str(), 1);
         ASSERT_TRUE(platform::make_private_dirs(app));
         ASSERT_EQ(symlink(open_dir.c_str(), (app + "/run").c_str()), 0);
       },
       {"XDG_RUNTIME_DIR (" + home_.root() + "/run-open) is not a private folder of yours", "/run cannot be made"}},
      {"no home",
       [&] {
         unsetenv("XDG_STATE_HOME");
         setenv("HOME", "not/absolute", 1);
         // Without the password database, a relative HOME leaves no home folder at all; the flag
         // is cleared again at the end of each iteration.
         platform::ignore_password_db_for_tests(true);
       },
       {"XDG_RUNTIME_DIR is not set, and there is no home folder for the state folder"}},
      {"a folder in place of the lock",
       [&] { ASSERT_TRUE(platform::make_private_dirs(lock)); },
       {"cannot open the instance lock " + lock + ": Is a directory"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from no state or open runtime folder, absolute XDG_STATE_HOME and HOME,
    // and no runtime folder variable.
    zz_test::remove_tree(home_.root() + "/state");
    zz_test::remove_tree(home_.root() + "/run-open");
    setenv("XDG_STATE_HOME", (home_.root() + "/state").c_str(), 1);
    setenv("HOME", home_.root().c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    c.make();
    // Preset to First so the check proves that a failed acquire writes Failed; each listed reason
    // part must appear somewhere in why.
    Role role = Role::First;
    std::string why;
    EXPECT_EQ(platform::SingleInstance::acquire(":9", &role, &why), nullptr);
    EXPECT_EQ(role, Role::Failed);
    for (const std::string &part : c.reason) EXPECT_NE(why.find(part), std::string::npos) << part << "\nin: " << why;
    platform::ignore_password_db_for_tests(false);
  }
  unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
