/*
 * Tests the host log from the outside. Opening the log in a folder appends a header line naming
 * the pid and the mode (tray, or console when echo is on); each hlog line then carries a date-time
 * stamp and ends in CR LF, and log_close stops all further writing. The tests also cover cutting
 * long messages, a message that fails formatting, the stdout echo, rotation to host.log.1 and the
 * default state folder. The fixture's members initialise in declaration order, so folder and path
 * are derived from the temporary home, and TearDown closes the log even when an assertion returns
 * early.
 */
#include <gtest/gtest.h>

#include "support/temp_home.h"
#include "system/log/hostlog.h"
#include "system/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <string>

namespace {

using zz_test::read_all;

class HostLog : public ::testing::Test {
 protected:
  zz_test::TempHome home;
  std::string folder = home.root();
  std::string path = folder + "/host.log";
  void TearDown() override { log_close(); }
};

TEST_F(HostLog, AppendsHeaderAndTimedCrLfLines) {
  // Existing content must survive: the log appends.
  zz_test::write_all(path, "earlier line\r\n");
  log_open(false, to_wide(folder));
  hlog("value %d", 42);
  log_close();
  const std::string text = read_all(path);
  const std::regex shape(
      "earlier line\r\n"
      "\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}\\] ---- ZaviZuviru \\(Linux\\) started \\(pid " +
      std::to_string(::getpid()) +
      ", tray\\) ----\r\n"
      "\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}\\] value 42\r\n");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
  EXPECT_EQ(to_utf8(log_file_path()), path);
  // After log_close, hlog writes nothing, so the file stays byte for byte the same.
  hlog("after close");
  EXPECT_EQ(read_all(path), text);
}

TEST_F(HostLog, LongMessagesAreCutAt2047Bytes) {
  log_open(false, to_wide(folder));
  hlog("%s", std::string(5000, 'x').c_str());
  log_close();
  const std::string text = read_all(path);
  const size_t start = text.find("] x");
  ASSERT_NE(start, std::string::npos);
  // 2047 x's, then CR LF.
  EXPECT_EQ(text.substr(start + 2), std::string(2047, 'x') + "\r\n");
}

TEST_F(HostLog, AMessageThatCannotBeFormattedStillLeavesItsTimedLine) {
  log_open(false, to_wide(folder));
  const wchar_t euro[] = {0x20ac, 0};  // not convertible in the C locale: vsnprintf fails
  hlog("price %ls", euro);
  hlog("after");
  log_close();
  const std::string text = read_all(path);
  // The failed message leaves an empty text right before the next line's stamp.
  EXPECT_NE(text.find("] \r\n["), std::string::npos) << text;
  EXPECT_NE(text.find("] after\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("price"), std::string::npos) << text;
}

TEST_F(HostLog, EchoIsTimedForHlogAndBareForHsay) {
  log_open(true, to_wide(folder));
  testing::internal::CaptureStdout();
  hlog("timed");
  hsay("bare");
  const std::string out = testing::internal::GetCapturedStdout();
  // The echo uses a time-only stamp and LF; hsay prints bare.
  EXPECT_TRUE(std::regex_match(out, std::regex("\\[\\d{2}:\\d{2}:\\d{2}\\.\\d{3}\\] timed\nbare\n"))) << out;
  log_close();
  EXPECT_NE(read_all(path).find("] bare\r\n"), std::string::npos);  // the file line is timed
  EXPECT_NE(read_all(path).find("console) ----"), std::string::npos);
}

TEST_F(HostLog, RotatesOnceItPassesTenMebibytes) {
  // 0x9FFFFF is one byte short of 10 MiB (10485760).
  constexpr off_t kLimit = 0x9FFFFF;
  zz_test::write_all(path + ".1", "older rotation");
  {
    // A sparse file a little short of the limit stands for a long-running log.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kLimit - 400), 0);
    ::close(fd);
  }
  // The file starts 400 bytes short of kLimit; the header and the 100-byte line keep it under, the
  // 300-byte line pushes it past, and the next write rotates, replacing the older .1.
  log_open(false, to_wide(folder));  // the header brings it to just under the limit
  hlog("%s", std::string(100, 'a').c_str());
  ASSERT_TRUE(read_all(path + ".1") == "older rotation");  // not yet
  hlog("%s", std::string(300, 'b').c_str());                // passes the limit
  hlog("next");
  log_close();
  const std::string rotated = read_all(path + ".1");
  EXPECT_GT(rotated.size(), size_t(kLimit));
  // The rotated file ends with the 300 b's plus CR LF, 302 bytes from its end.
  EXPECT_TRUE(rotated.find(std::string(300, 'b') + "\r\n") == rotated.size() - 302);
  const std::string fresh = read_all(path);
  // The fresh file holds only the next line, with no new header.
  EXPECT_TRUE(std::regex_match(fresh, std::regex("\\[[^\\]]+\\] next\r\n"))) << fresh;
}

TEST_F(HostLog, OpensInTheStateFolderByDefault) {
  // Without a folder, the log goes to the state folder of the temporary home.
  log_open(false);
  hlog("default folder");
  log_close();
  EXPECT_NE(read_all(home.state_dir() + "/host.log").find("default folder"), std::string::npos);
}

}  // namespace
