// The private-profile engine: one table of read and write behaviours, then the
// file's safety (modes, links, sizes) and updates from threads and processes.
#include <gtest/gtest.h>

#include "platform/ini_file.h"
#include "support/temp_home.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::ini_find;
using platform::ini_read_int;
using platform::ini_read_section;
using platform::ini_read_string;
using platform::ini_write;
using platform::ini_write_all;
using platform::IniChange;
using zz_test::mode_of;
using zz_test::read_all;
using zz_test::write_all;

// Each test gets a fresh 0700 folder inside the temporary home. SetUp does not create path itself.
class IniFile : public ::testing::Test {
 protected:
  zz_test::TempHome home;
  std::string dir = home.root() + "/cfg";
  std::string path = dir + "/client.ini";
  void SetUp() override { ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0); }
};

// Prefixes a found value with = so that an empty value ("=") and a missing one ("(missing)") read
// differently in expected strings.
std::string show(const std::optional<std::string> &v) { return v ? "=" + *v : "(missing)"; }

// Ends every line with |, so an empty section gives an empty string while a section holding one
// empty line gives "|".
std::string joined(const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &l : lines) out += l + "|";
  return out;
}

// A write's result and the file afterwards, in one text.
std::string after_write(const std::string &path, bool ok) {
  // One string checks both the result and the bytes left behind. A refused write must therefore
  // show the file unchanged, or show no file at all.
  return std::string(ok ? "ok:" : "refused:") + (zz_test::exists(path) ? read_all(path) : "(no file)");
}

// file is written before act runs, unless it is nullopt. act performs one read or write and
// renders its outcome as text, which is compared with want.
struct Case {
  const char *what;
  std::optional<std::string> file;  // nullopt: no file at all
  std::function<std::string(const std::string &path)> act;
  std::string want;
};

const std::string kBom = "\xEF\xBB\xBF";

TEST_F(IniFile, BehavesLikeAPrivateProfileFile) {
  // max is the buffer limit handed to ini_find, and 0 is used in the plain cases. The cut cases
  // show that a limit of 4 turns abcdef into abc, and that the cut falls after leading blanks are
  // trimmed.
  auto get = [](const char *s, const char *k, size_t max = 0) {
    return [=](const std::string &p) { return show(ini_find(p, s, k, max)); };
  };
  // The result is printed in decimal. The fallback 7 appears only for a missing key, while empty,
  // non-numeric or out-of-range values read as 0.
  auto get_int = [](const char *s, const char *k, int fallback) {
    return [=](const std::string &p) { return std::to_string(ini_read_int(p, s, k, fallback)); };
  };
  // A nullopt value asks ini_write to delete the key.
  auto set = [](const char *s, const char *k, std::optional<std::string> v) {
    return [=](const std::string &p) { return after_write(p, ini_write(p, s, k, v)); };
  };
  // The changes are applied in order as one update, and a single refused change refuses the whole
  // list.
  auto set_all = [](std::vector<IniChange> changes) {
    return [=](const std::string &p) { return after_write(p, ini_write_all(p, changes)); };
  };
  auto section = [](const char *s) {
    return [=](const std::string &p) { return joined(ini_read_section(p, s)); };
  };
  const std::string kLatin1 = "\xE9t\xE9";  // not UTF-8

  const std::vector<Case> cases = {
      // Finding keys.
      {"section and key ignore case", "[Stream]\nFPS=60\n", get("stream", "fps"), "=60"},
      {"first section of a name wins", "[a]\nk=1\n[A]\nk=2\n", get("a", "k"), "=1"},
      {"first key of a name wins", "[a]\nk=1\nK=2\n", get("a", "k"), "=1"},
      {"blanks around names and values", "  [ a ]  \n \t k \t=\t v w \t\n", get("a", "k"), "=v w"},
      {"double quotes stripped", "[a]\nk=\"144\"\n", get("a", "k"), "=144"},
      {"single quotes stripped", "[a]\nk='144'\n", get("a", "k"), "=144"},
      {"unmatched quotes kept", "[a]\nk=\"144'\n", get("a", "k"), "=\"144'"},
      {"only one pair stripped", "[a]\nk=\"\"x\"\"\n", get("a", "k"), "=\"x\""},
      {"missing key", "[a]\nk=1\n", get("a", "j"), "(missing)"},
      {"empty value is not missing", "[a]\nk=\n", get("a", "k"), "="},
      {"missing file", std::nullopt, get("a", "k"), "(missing)"},
      {"value cut to the buffer", "[a]\nk=abcdef\n", get("a", "k", 4), "=abc"},
      {"cut after trimming", "[a]\nk=   abcdef\n", get("a", "k", 4), "=abc"},
      {"cut never splits a character", "[a]\nk=ab\xC3\xA9z\n", get("a", "k", 3), "=ab"},
      {"four-byte characters take two units", "[a]\nk=a\xF0\x9F\x98\x80z\n", get("a", "k", 3), "=a"},
      {"fallback for a missing key",
       "[a]\n", [](const std::string &p) { return ini_read_string(p, "a", "k", "dflt", 0); }, "dflt"},
      {"fallback not used for an empty value",
       "[a]\nk=\n", [](const std::string &p) { return ini_read_string(p, "a", "k", "dflt", 0); }, ""},
      {"comment lines hold no key", "[a]\n;k=1\nk=2\n", get("a", "k"), "=2"},
      {"text before the first section ignored", "k=0\n[a]\nk=1\n", get("a", "k"), "=1"},
      {"keys before any section are not found", "k=0\n[a]\n", get("a", "k"), "(missing)"},
      {"CRLF lines", "[a]\r\nk=1\r\nj=2\r\n", get("a", "j"), "=2"},
      {"mixed line ends", "[a]\r\nk=1\nj=2\rm=3", get("a", "m"), "=3"},
      {"byte-order mark skipped", "\xEF\xBB\xBF[a]\nk=1\n", get("a", "k"), "=1"},
      {"only the first = splits", "[a]\na=b=c\n", get("a", "a"), "=b=c"},
      {"a later section does not leak keys", "[a]\n[b]\nk=1\n", get("a", "k"), "(missing)"},
      // Integers.
      {"integer with blanks and sign", "[a]\nk=  -42\n", get_int("a", "k", 7), "-42"},
      {"integer plus sign", "[a]\nk=+42\n", get_int("a", "k", 7), "42"},
      {"integer junk after digits", "[a]\nk=12x\n", get_int("a", "k", 7), "12"},
      {"integer in quotes", "[a]\nk=\"144\"\n", get_int("a", "k", 7), "144"},
      {"non-numeric integer", "[a]\nk=abc\n", get_int("a", "k", 7), "0"},
      {"empty integer", "[a]\nk=\n", get_int("a", "k", 7), "0"},
      {"missing integer", "[a]\n", get_int("a", "k", 7), "7"},
      {"integer out of range", "[a]\nk=99999999999\n", get_int("a", "k", 7), "0"},
      {"largest integer", "[a]\nk=2147483647\n", get_int("a", "k", 7), "2147483647"},
      {"smallest integer", "[a]\nk=-2147483648\n", get_int("a", "k", 7), "-2147483648"},
      // Sections.
      {"section in order with duplicates, no comments",
       "[p]\n b = 2 \n;c=3\n\na=1\nb=4\n[q]\nz=9\n", section("P"), "b = 2|a=1|b=4|"},
      {"missing section", "[p]\na=1\n", section("q"), ""},
      // Writes.
      {"new key in a new file", std::nullopt, set("a", "k", "v"), "ok:[a]\nk=v\n"},
      {"replace keeps place and other bytes",
       "; top\n[a]\r\n  K = old  \r\nj=1\r\n", set("A", "k", "new"), "ok:; top\n[a]\r\nk=new\r\nj=1\r\n"},
      {"write goes to the first of duplicates", "[a]\nk=1\nk=2\n", set("a", "k", "3"), "ok:[a]\nk=3\nk=2\n"},
      {"new key after the last key of its section",
       "[a]\nk=1\n\n; about b\n[b]\nx=1\n", set("a", "j", "2"), "ok:[a]\nk=1\nj=2\n\n; about b\n[b]\nx=1\n"},
      {"new key in an empty section", "[a]\n[b]\n", set("a", "j", "2"), "ok:[a]\nj=2\n[b]\n"},
      {"new section at the end", "[a]\nk=1", set("b", "j", "2"), "ok:[a]\nk=1\n[b]\nj=2\n"},
      {"new lines follow the file's CRLF", "[a]\r\nk=1\r\n", set("b", "j", "2"), "ok:[a]\r\nk=1\r\n[b]\r\nj=2\r\n"},
      {"byte-order mark kept", "\xEF\xBB\xBF[a]\nk=1\n", set("a", "k", "2"), "ok:" + kBom + "[a]\nk=2\n"},
      {"value written without blanks added", "[a]\n", set("a", "k", " v "), "ok:[a]\nk= v \n"},
      {"delete every line of the key", "[a]\nk=1\nj=0\nK=2\n[b]\nk=3\n", set("a", "k", std::nullopt),
       "ok:[a]\nj=0\n[b]\nk=3\n"},
      {"delete absent key changes nothing", "[a]\n;x\n", set("a", "k", std::nullopt), "ok:[a]\n;x\n"},
      {"delete absent section creates nothing", std::nullopt, set("a", "k", std::nullopt), "ok:(no file)"},
      {"untouched invalid UTF-8 kept", "[a]\nname=" + kLatin1 + "\nk=1\n", set("a", "k", "2"),
       "ok:[a]\nname=" + kLatin1 + "\nk=2\n"},
      {"LF in a value refused", "[a]\nk=1\n", set("a", "k", "x\ny"), "refused:[a]\nk=1\n"},
      {"CR in a value refused", "[a]\nk=1\n", set("a", "k", "x\ry"), "refused:[a]\nk=1\n"},
      {"NUL in a value refused", "[a]\nk=1\n", set("a", "k", std::string("x\0y", 3)), "refused:[a]\nk=1\n"},
      {"= in a key refused", "[a]\nk=1\n", set("a", "k=j", "2"), "refused:[a]\nk=1\n"},
      {"[ in a key refused", "[a]\nk=1\n", set("a", "[k", "2"), "refused:[a]\nk=1\n"},
      {"; in a key refused", "[a]\nk=1\n", set("a", ";k", "2"), "refused:[a]\nk=1\n"},
      {"LF in a key refused", "[a]\nk=1\n", set("a", "k\nj", "2"), "refused:[a]\nk=1\n"},
      {"] in a section refused", "[a]\nk=1\n", set("a]x", "k", "2"), "refused:[a]\nk=1\n"},
      {"empty key refused", "[a]\nk=1\n", set("a", "", "2"), "refused:[a]\nk=1\n"},
      // Several keys in one replacement.
      {"changes applied in order", "[a]\r\nk=1\r\n",
       set_all({{"a", "k", "2"}, {"b", "j", "3"}, {"B", "i", "4"}, {"a", "k", std::nullopt}, {"a", "m", "5"}}),
       "ok:[a]\r\nm=5\r\n[b]\r\nj=3\r\ni=4\r\n"},
      {"one refused change refuses them all", "[a]\nk=1\n", set_all({{"a", "k", "2"}, {"a", "j=", "3"}}),
       "refused:[a]\nk=1\n"},
      {"only absent keys deleted creates nothing", std::nullopt,
       set_all({{"a", "k", std::nullopt}, {"b", "j", std::nullopt}}), "ok:(no file)"},
      {"a key set and deleted again still writes", std::nullopt,
       set_all({{"a", "k", "1"}, {"a", "k", std::nullopt}}), "ok:[a]\n"},
  };

  // The previous case's file is unlinked and this case's content written first, so no case sees
  // another's writes.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(path.c_str());
    if (c.file) write_all(path, *c.file);
    EXPECT_EQ(c.act(path), c.want);
  }
}

// Reads are not cached: a change written between two calls is seen by the second one.
TEST_F(IniFile, SeesAnEditMadeBetweenTwoReads) {
  write_all(path, "[a]\nk=1\n");
  EXPECT_EQ(ini_read_int(path, "a", "k", 0), 1);
  write_all(path, "[a]\nk=2\n");
  EXPECT_EQ(ini_read_int(path, "a", "k", 0), 2);
}

TEST_F(IniFile, WritesAFilePrivateEvenWhenTheOldOneWasNot) {
  write_all(path, "[a]\nk=1\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // With umask 0 nothing is masked off, so the 0600 modes checked below must come from the writer
  // itself. The old 0644 mode is not carried over to the replaced file.
  const mode_t old_mask = ::umask(0);
  EXPECT_TRUE(ini_write(path, "a", "k", "2"));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(path), 0600u);
  // The writer also leaves a .lock file beside the target, and that file must be 0600 as well.
  EXPECT_EQ(mode_of(path + ".lock"), 0600u);
  EXPECT_EQ(read_all(path), "[a]\nk=2\n");
}

TEST_F(IniFile, FilesItMayNotReadGiveDefaultsAndAreNeverReplaced) {
  // This content is kIniMaxFileSize semicolons plus the 8 bytes of "[a]\nk=1\n", so it is 8 bytes
  // past the limit.
  const std::string big = "[a]\nk=1\n" + std::string(platform::kIniMaxFileSize, ';');
  const std::string target = dir + "/target.ini";
  write_all(target, "[a]\nk=1\n");
  struct Setup {
    const char *what;
    std::function<void()> make;
  };
  // Each setup puts something at path that must be neither read nor replaced. Reads return the
  // fallback 5, and both a set and a delete are refused.
  const std::vector<Setup> setups = {
      {"over 1 MiB", [&] { write_all(path, big); }},
      {"symbolic link", [&] { ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); }},
      {"folder", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
  };
  for (const Setup &s : setups) {
    SCOPED_TRACE(s.what);
    zz_test::remove_tree(path);
    s.make();
    EXPECT_EQ(ini_read_int(path, "a", "k", 5), 5);
    EXPECT_FALSE(ini_write(path, "a", "k", "2"));
    EXPECT_FALSE(ini_write(path, "a", "k", std::nullopt));
  }
  // The link's target is unchanged, so no write went through the symbolic link.
  EXPECT_EQ(read_all(target), "[a]\nk=1\n");
  zz_test::remove_tree(path);

  // Exactly 1 MiB is still read.
  std::string at_limit = "[a]\nk=1\n";
  // resize pads with ; up to exactly kIniMaxFileSize bytes. The padding forms one comment line
  // after k=1, so the key still parses.
  at_limit.resize(platform::kIniMaxFileSize, ';');
  write_all(path, at_limit);
  EXPECT_EQ(ini_read_int(path, "a", "k", 5), 1);
  // A write that would take the file past the limit is refused.
  EXPECT_FALSE(ini_write(path, "a", "j", "2"));
  EXPECT_EQ(read_all(path), at_limit);

  if (::geteuid() != 0) {  // root reads any file whatever its mode
    write_all(path, "[a]\nk=1\n");
    // Mode 0 makes the file unreadable to its non-root owner, so the read falls back to 5 and the
    // write is refused.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    EXPECT_EQ(ini_read_int(path, "a", "k", 5), 5);
    EXPECT_FALSE(ini_write(path, "a", "k", "2"));
  }
}

constexpr int kKeysPerWriter = 1000;

// Writes kKeysPerWriter keys in section keys, named prefix0 to prefix999, each holding its own
// number. The results are ignored. Each call is a separate update of the whole file, so two
// writers would lose each other's keys unless the updates are serialised.
void write_keys(const std::string &path, const char *prefix) {
  for (int i = 0; i < kKeysPerWriter; ++i) {
    const std::string n = std::to_string(i);
    ini_write(path, "keys", prefix + n, n);
  }
}

// The section must hold exactly one line per key from every writer. The loop then checks every
// 37th key of each prefix (0, 37, … 999), and the final check reads the last key of the first
// prefix.
void expect_all_keys(const std::string &path, const std::vector<std::string> &prefixes) {
  const std::vector<std::string> lines = ini_read_section(path, "keys");
  EXPECT_EQ(lines.size(), prefixes.size() * kKeysPerWriter);
  for (const std::string &prefix : prefixes)
    for (int i = 0; i < kKeysPerWriter; i += 37)
      EXPECT_EQ(ini_read_int(path, "keys", prefix + std::to_string(i), -1), i) << prefix << i;
  EXPECT_EQ(ini_read_int(path, "keys", prefixes[0] + std::to_string(kKeysPerWriter - 1), -1),
            kKeysPerWriter - 1);
}

// The lock is under test here, not the disk: on a RAM file system the flush of
// each of the 2000 atomic replaces costs nothing.
class IniFileUpdates : public ::testing::Test {
 protected:
  // Uses a fresh folder under /dev/shm when one can be made, and otherwise falls back to the
  // temporary home. TearDown removes only a folder that SetUp made itself.
  void SetUp() override {
    char templ[] = "/dev/shm/zz-ini-XXXXXX";
    if (::mkdtemp(templ) != nullptr) dir = templ;
    else dir = home.root();
    path = dir + "/client.ini";
  }
  void TearDown() override {
    if (dir != home.root()) zz_test::remove_tree(dir);
  }
  zz_test::TempHome home;
  std::string dir;
  std::string path;
};

using IniFileThreads = IniFileUpdates;

TEST_F(IniFileThreads, TwoThreadsWritingKeysLoseNoUpdate) {
  // Both threads write the same file at the same time, and the checks run only after both have
  // joined.
  std::thread a(write_keys, path, "a");
  std::thread b(write_keys, path, "b");
  a.join();
  b.join();
  expect_all_keys(path, {"a", "b"});
}

TEST_F(IniFileUpdates, TwoProcessesWritingKeysLoseNoUpdate) {
  std::vector<pid_t> children;
  for (const char *prefix : {"p", "q"}) {
    // Each child writes its keys and leaves with _exit, which skips the exit handlers copied from
    // the parent. The parent requires both children to exit with status 0 before counting keys.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      write_keys(path, prefix);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  expect_all_keys(path, {"p", "q"});
}

}  // namespace
