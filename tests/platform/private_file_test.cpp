/*
 * Exercises the private-file helpers in a fresh folder inside a temporary home. It covers atomic
 * private writes, capped reads that refuse links and special files, telling absent files from
 * present ones, and keeping damaged files aside under rotating .bad names. It also covers the
 * ownership and mode checks from owner_mode. Several tests use the Umask guard to set the umask to
 * 0, so any 0600 or 0700 result must come from the helpers themselves. names_in lists a folder
 * without . and .., which lets tests confirm that no extra file was left behind.
 */
#include <gtest/gtest.h>

#include "platform/owner_mode.h"
#include "platform/private_file.h"
#include "support/temp_home.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using zz_test::exists;
using zz_test::mode_of;
using zz_test::read_all;
using zz_test::write_all;

// Sets the umask for one test and puts the old one back.
struct Umask {
  // Installs the new mask at construction and keeps the old one, which the destructor restores
  // when the guard leaves scope.
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

// Returns an empty list when the folder cannot be opened.
std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = ::opendir(dir.c_str())) {
    while (dirent *e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

class PrivateFile : public ::testing::Test {
 protected:
  zz_test::TempHome home;
  std::string dir = home.root() + "/d";
  void SetUp() override { ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0); }
};

TEST_F(PrivateFile, AtomicWriteIsPrivateWhateverTheUmaskAndReplaces) {
  Umask open_umask(0);
  const std::string target = dir + "/item";
  ASSERT_TRUE(platform::write_file_atomic(target, "old", 3));
  ASSERT_TRUE(platform::write_file_atomic(target, "new text", 8));
  EXPECT_EQ(read_all(target), "new text");
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(platform::write_file_atomic(dir + "/empty", "", 0));
  EXPECT_EQ(read_all(dir + "/empty"), "");
  EXPECT_EQ(names_in(dir).size(), 2u);  // no temporary file left behind
}

TEST_F(PrivateFile, FailedRenameLeavesTargetIntactAndNoTemporaryFile) {
  // A non-empty folder under the target name makes rename(2) fail.
  const std::string target = dir + "/item";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  write_all(target + "/inside", "keep");
  // The failed write returns false, and the folder's contents survive.
  EXPECT_FALSE(platform::write_file_atomic(target, "new", 3));
  EXPECT_EQ(read_all(target + "/inside"), "keep");
  // item is the only name left, so the temporary file of the failed write was removed.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"item"});
}

TEST_F(PrivateFile, AtomicWriteNeverFollowsALinkAtTheTarget) {
  const std::string outside = home.root() + "/outside";
  write_all(outside, "outside");
  ASSERT_EQ(::symlink(outside.c_str(), (dir + "/item").c_str()), 0);
  ASSERT_TRUE(platform::write_file_atomic(dir + "/item", "mine", 4));
  EXPECT_EQ(read_all(outside), "outside");  // the link itself was replaced
  EXPECT_EQ(read_all(dir + "/item"), "mine");
}

TEST_F(PrivateFile, ReadsAreCappedAndRefuseLinksAndSpecialFiles) {
  // at_cap holds exactly kCap bytes and over_cap holds one byte more.
  constexpr size_t kCap = 0xFFFFF;
  write_all(dir + "/at_cap", std::string(kCap, 'a'));
  write_all(dir + "/over_cap", std::string(kCap + 1, 'b'));
  write_all(dir + "/empty", "");
  ASSERT_EQ(::symlink((dir + "/at_cap").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);

  struct Case {
    const char *name;
    bool ok;
    size_t size;
  } cases[] = {
      {"at_cap", true, kCap}, {"over_cap", false, 0}, {"empty", true, 0},
      {"link", false, 0},     {"fifo", false, 0},     {"missing", false, 0},
  };
  for (const Case &c : cases) {
    // out starts with three bytes, so a failure can be seen to leave it alone and a success to
    // replace it. For example, at_cap yields kCap bytes and empty yields none.
    std::vector<uint8_t> out{1, 2, 3};
    EXPECT_EQ(platform::read_file_capped(dir + "/" + c.name, kCap, &out), c.ok) << c.name;
    EXPECT_EQ(out.size(), c.ok ? c.size : 3u) << c.name;  // untouched on failure
  }
}

TEST_F(PrivateFile, StateTellsAbsentFromPresent) {
  write_all(dir + "/f", "x");
  EXPECT_EQ(platform::file_state(dir + "/f"), platform::FileState::Present);
  EXPECT_EQ(platform::file_state(dir + "/none"), platform::FileState::Absent);
  // A path below a missing folder or below a regular file counts as absent, not as an error. Only
  // the empty path gives Error here.
  EXPECT_EQ(platform::file_state(dir + "/none/deeper"), platform::FileState::Absent);
  EXPECT_EQ(platform::file_state(dir + "/f/deeper"), platform::FileState::Absent);
  EXPECT_EQ(platform::file_state(""), platform::FileState::Error);
}

TEST_F(PrivateFile, DamagedFilesAreKeptAsideWithoutReplacingAnEarlierCopy) {
  const std::string x = dir + "/list";
  // Slot 0 is X.bad and slot n is X.bad.n.
  auto name = [&](int slot) { return slot == 0 ? x + ".bad" : x + ".bad." + std::to_string(slot); };
  // Ten copies fit: X.bad holds the first, X.bad.9 the tenth.
  for (int i = 0; i < platform::kBadCopies; ++i) {
    write_all(x, "copy " + std::to_string(i));
    const platform::KeptAside kept = platform::keep_aside_as_bad(x);
    ASSERT_TRUE(kept.moved) << i;
    EXPECT_EQ(kept.copy, name(i));
    EXPECT_EQ(kept.dropped, "");
    EXPECT_FALSE(exists(x));
  }
  for (int i = 0; i < platform::kBadCopies; ++i) EXPECT_EQ(read_all(name(i)), "copy " + std::to_string(i));
  // The eleventh deletes the oldest; the rest move down and keep their order.
  write_all(x, "copy 10");
  // With all slots full, the oldest copy at X.bad is deleted, each later copy moves down one slot,
  // and the new copy takes the last slot, name(9). Afterwards slot i holds copy i+1.
  const platform::KeptAside kept = platform::keep_aside_as_bad(x);
  EXPECT_TRUE(kept.moved);
  EXPECT_EQ(kept.copy, name(9));
  EXPECT_EQ(kept.dropped, name(0));
  EXPECT_EQ(platform::kept_aside_text(kept), "kept as list.bad.9, the oldest copy list.bad deleted to make room");
  for (int i = 0; i < platform::kBadCopies; ++i) EXPECT_EQ(read_all(name(i)), "copy " + std::to_string(i + 1));
  EXPECT_EQ(names_in(dir).size(), size_t(platform::kBadCopies));
}

TEST_F(PrivateFile, AKeptCopyGoesAfterTheNewestEvenPastAGap) {
  const std::string x = dir + "/identity";
  struct Case {
    const char *what;
    std::vector<std::string> present;  // suffixes already there
    std::string expected;              // where the new copy lands
    std::string dropped;
  } cases[] = {
      {"none yet", {}, ".bad", ""},
      {"only an older numbered copy", {".bad.4"}, ".bad.5", ""},
      {"the first deleted by the user", {".bad.1", ".bad.2"}, ".bad.3", ""},
      {"full with a gap", {".bad", ".bad.2", ".bad.9"}, ".bad.2", ".bad"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The folder is emptied before each case. The new copy goes one slot past the highest one
    // present, even across gaps: with only .bad.4 present it lands in .bad.5.
    for (const std::string &n : names_in(dir)) ::unlink((dir + "/" + n).c_str());
    for (const std::string &suffix : c.present) write_all(x + suffix, suffix);
    write_all(x, "new");
    const platform::KeptAside kept = platform::keep_aside_as_bad(x);
    EXPECT_TRUE(kept.moved);
    EXPECT_EQ(kept.copy, x + c.expected);
    EXPECT_EQ(kept.dropped, c.dropped.empty() ? "" : x + c.dropped);
    EXPECT_EQ(read_all(x + c.expected), "new");
  }
  // What was left of the full one keeps its order below the new copy.
  EXPECT_EQ(read_all(x + ".bad"), ".bad.2");
  EXPECT_EQ(read_all(x + ".bad.1"), ".bad.9");
}

TEST_F(PrivateFile, AFileThatCannotBeMovedAsideIsReportedAsSuch) {
  // A missing file cannot be moved, so no .bad copy is made.
  const platform::KeptAside kept = platform::keep_aside_as_bad(dir + "/missing");
  EXPECT_FALSE(kept.moved);
  EXPECT_EQ(platform::kept_aside_text(kept), "could not be moved aside");
  EXPECT_FALSE(exists(dir + "/missing.bad"));
}

TEST_F(PrivateFile, MakePrivateDirsCreatesEveryMissingFolder0700) {
  Umask open_umask(0);
  const std::string deep = dir + "/a/b/c";
  // Every missing level is created with mode 0700 even though the umask is 0.
  ASSERT_TRUE(platform::make_private_dirs(deep));
  for (const std::string &p : {dir + "/a", dir + "/a/b", deep}) EXPECT_EQ(mode_of(p), 0700u) << p;
  // An existing folder is accepted; a relative path is refused.
  EXPECT_TRUE(platform::make_private_dirs(deep));  // existing: fine
  EXPECT_FALSE(platform::make_private_dirs("relative/path"));
}

class OwnerMode : public PrivateFile {};

// private_path accepts an existing file or folder owned by the given user and reached without a
// symbolic link at any step. It refuses a mode that gives group or others read (0644) or group
// write (0620). private_entry checks only the last component, as the final line shows.
TEST_F(OwnerMode, PrivatePathNeedsOwnerModeAndNoLinks) {
  const uid_t me = ::geteuid();
  write_all(dir + "/ok", "x");
  ::chmod((dir + "/ok").c_str(), 0600);
  write_all(dir + "/readable", "x");
  ::chmod((dir + "/readable").c_str(), 0644);
  write_all(dir + "/group_write", "x");
  ::chmod((dir + "/group_write").c_str(), 0620);
  ASSERT_EQ(::symlink((dir + "/ok").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.c_str(), (home.root() + "/dirlink").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);

  struct Case {
    std::string path;
    // owner is the user the entry must belong to; me + 1 is a user that owns none of these files.
    uid_t owner;
    bool ok;
  } cases[] = {
      {dir + "/ok", me, true},
      {dir, me, true},
      {dir + "/ok", me + 1, false},
      {dir + "/readable", me, false},
      {dir + "/group_write", me, false},
      {dir + "/link", me, false},
      {home.root() + "/dirlink/ok", me, false},  // a link on the way
      {dir + "/fifo", me, false},
      {dir + "/missing", me, false},
  };
  for (const Case &c : cases) EXPECT_EQ(platform::private_path(c.path, c.owner), c.ok) << c.path;
  // The entry check alone does not look at the folders above.
  EXPECT_TRUE(platform::private_entry(home.root() + "/dirlink/ok", me));
}

// The path must be absolute, and no existing component may be a symbolic link. Only the final
// component may be missing.
TEST_F(OwnerMode, NoSymlinkComponentsAllowsOnlyAMissingLastComponent) {
  ASSERT_EQ(::symlink(dir.c_str(), (home.root() + "/dirlink").c_str()), 0);
  EXPECT_TRUE(platform::no_symlink_components(dir + "/not_yet"));
  EXPECT_FALSE(platform::no_symlink_components(dir + "/missing/not_yet"));
  EXPECT_FALSE(platform::no_symlink_components(home.root() + "/dirlink"));
  EXPECT_FALSE(platform::no_symlink_components(home.root() + "/dirlink/x"));
  EXPECT_FALSE(platform::no_symlink_components("relative"));
}

TEST_F(OwnerMode, CreatePrivateDirectoryNeverLoosensAnExistingFolder) {
  Umask open_umask(0);
  const uid_t me = ::geteuid();
  EXPECT_TRUE(platform::create_private_directory(dir + "/fresh", me));
  EXPECT_EQ(mode_of(dir + "/fresh"), 0700u);
  ASSERT_EQ(::mkdir((dir + "/open").c_str(), 0755), 0);
  // An existing 0755 folder is refused, and its mode is left as it was rather than tightened.
  EXPECT_FALSE(platform::create_private_directory(dir + "/open", me));
  EXPECT_EQ(mode_of(dir + "/open"), 0755u);
}

}  // namespace
