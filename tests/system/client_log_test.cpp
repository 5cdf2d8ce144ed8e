// client.log: whole lines from many threads, cut lines, no state folder, modes and rotation.
#include "system/log/client_log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/user_folders.h"
#include "support/temp_home.h"

namespace {

// A final line feed adds no empty entry.
std::vector<std::string> lines_of(const std::string &data) {
  std::vector<std::string> out;
  std::istringstream in(data);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The logger's process-wide state is reset on both sides so each test opens its own file, which
// lands in this test's TempHome.
class ClientLog : public ::testing::Test {
 protected:
  void SetUp() override { client_log_reset_for_tests(); }
  void TearDown() override { client_log_reset_for_tests(); }
  zz_test::TempHome home_;
  std::string path() const { return home_.state_dir() + "/client.log"; }
};

// Eight threads of 1000 lines give 8000; a line torn by another thread would break the count or
// the time-stamp shape checked below.
TEST_F(ClientLog, EightThreadsWriteEightThousandWholeLines) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 1000; ++i) vlog("thread %d line %d", t, i);
    });
  for (auto &th : threads) th.join();
  auto lines = lines_of(zz_test::read_all(path()));
  ASSERT_EQ(lines.size(), 8000u);
  for (const auto &l : lines) {
    ASSERT_EQ(l.size() >= 15 && l[2] == ':' && l[5] == ':' && l[8] == '.', true) << l;
    // After the 12-byte time stamp, vlog's lines carry the video tag.
    ASSERT_EQ(l.substr(12, 16), " [video] thread ") << l;
  }
}

TEST_F(ClientLog, LongTextsAreCutAndStillEndTheirLine) {
  // "HH:MM:SS.mmm [t] " is 17 bytes, so a client_log text of 1181 bytes makes a
  // whole line of 1199 bytes with its line feed, the longest one that fits.
  struct Case {
    // The vlog cases keep at most 1023 text bytes and the client_log cases at most 1181; each pair
    // straddles its limit by one byte.
    bool through_vlog;
    size_t text_len, kept;
  } cases[] = {
      {true, 1022, 1022}, {true, 1023, 1023}, {true, 1024, 1023}, {true, 2000, 1023},
      {false, 1180, 1180}, {false, 1181, 1181}, {false, 1182, 1181}, {false, 2000, 1181},
  };
  for (const auto &c : cases) {
    std::string text(c.text_len, 'x');
    if (c.through_vlog)
      vlog("%s", text.c_str());
    else
      client_log("t", text.c_str());
    // Written after each long text to show the cut line still ended with a line feed.
    client_log("t", "next");
  }
  const std::string data = zz_test::read_all(path());
  ASSERT_EQ(data.back(), '\n');
  auto lines = lines_of(data);
  ASSERT_EQ(lines.size(), 2 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string &cut = lines[2 * i];
    // The text starts after the first "] ", the end of the tag.
    const size_t text_at = cut.find("] ") + 2;
    EXPECT_EQ(cut.substr(text_at), std::string(cases[i].kept, 'x')) << "case " << i;
    EXPECT_LE(cut.size() + 1, kClientLogLineMax - 1) << "case " << i;
    EXPECT_EQ(lines[2 * i + 1].substr(12), " [t] next") << "the line after case " << i << " starts on its own";
  }
}

TEST_F(ClientLog, FileIsPrivateInAPrivateFolder) {
  // A zero umask means the modes checked come from the logger itself, not from an inherited mask.
  const mode_t old_mask = umask(0);
  vlog("hello");
  umask(old_mask);
  EXPECT_EQ(zz_test::mode_of(path()) & 0777, 0600u);
  EXPECT_EQ(zz_test::mode_of(home_.state_dir()) & 0777, 0700u);
  EXPECT_EQ(client_log_path(), path());
}

TEST_F(ClientLog, WithoutAHomeNothingFailsAndTheOpenIsNotRetried) {
  unsetenv("HOME");
  unsetenv("XDG_STATE_HOME");
  // With HOME, XDG_STATE_HOME and the password database all unavailable there is no state folder
  // to open.
  platform::ignore_password_db_for_tests(true);
  vlog("nowhere");
  // A home that appears later is not used: the one attempt was made.
  setenv("HOME", home_.root().c_str(), 1);
  setenv("XDG_STATE_HOME", (home_.root() + "/state").c_str(), 1);
  vlog("still nowhere");
  platform::ignore_password_db_for_tests(false);
  EXPECT_FALSE(zz_test::exists(path()));
}

TEST_F(ClientLog, MovesToDotOneOncePastTheSizeBound) {
  std::string text(1000, 'y');
  int64_t written = 0;
  int count = 0;
  // Each line is counted as 1000 text bytes plus 18 bytes of stamp, tag and line feed, so the loop
  // stops just past the bound.
  while (written <= kClientLogRotateAbove) {
    client_log("t", text.c_str());
    written += 1000 + 18;
    ++count;
  }
  // Written after the bound is passed; the checks expect .1 to exist no larger than the bound and
  // the current file to end with this line, still mode 0600.
  client_log("t", "fresh");
  ASSERT_TRUE(zz_test::exists(path() + ".1"));
  struct stat st{};
  ASSERT_EQ(stat((path() + ".1").c_str(), &st), 0);
  EXPECT_LE(st.st_size, kClientLogRotateAbove);
  auto now = lines_of(zz_test::read_all(path()));
  ASSERT_FALSE(now.empty());
  EXPECT_NE(now.back().find("fresh"), std::string::npos);
  EXPECT_EQ(zz_test::mode_of(path()) & 0777, 0600u);
}

// Line feed, tab, DEL and the C1 control U+0085 (C2 85 in UTF-8) become \xNN escapes, while valid
// UTF-8 such as é passes unchanged.
TEST(LogClean, ControlCharactersCannotForgeALine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain name", "plain name"},
      {"a\nb", "a\\x0ab"},
      {"tab\tx\x7f", "tab\\x09x\\x7f"},
      {"c1 \xc2\x85 end", "c1 \\x85 end"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto &c : cases) EXPECT_EQ(log_clean(c.in), c.out) << c.in;
}

TEST(VideoClock, IsTheLibraryClockAndNeverDecreases) {
  // Two reads in order must not go backwards.
  uint64_t a = vclock_us(), b = vclock_us();
  EXPECT_LE(a, b);
}

}  // namespace
