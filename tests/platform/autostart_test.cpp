/*
 * Checks the autostart entry helpers against fixed tables. desktop_exec_for turns an absolute
 * program path into a quoted Exec value, or returns an empty string when it refuses the path.
 * desktop_exec_arguments splits an Exec value back into arguments, so each accepted path is
 * checked as a round trip through both functions. The last test writes, reads and removes a real
 * entry file inside a temporary home.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include "platform/user_folders.h"
#include "support/temp_home.h"

namespace {

using platform::desktop_exec_arguments;
using platform::desktop_exec_for;

// Expected values written out by hand from the Desktop Entry rules: quoting
// escapes ", `, $ and \, "%" doubles, then the value escape doubles every \.
TEST(AutostartEntry, ExecQuotingAndEscaping) {
  struct Case {
    std::string program, exec;
  } cases[] = {
      {"/usr/bin/zavizuviru", R"("/usr/bin/zavizuviru")"},
      {"/opt/Zavi Zuviru/100% sure/zz", R"("/opt/Zavi Zuviru/100%% sure/zz")"},
      {R"(/a/"q"/b)", R"("/a/\\"q\\"/b")"},
      {"/a/$HOME/`id`", R"("/a/\\$HOME/\\`id\\`")"},
      {R"(/a\b)", R"("/a\\\\b")"},
      {"/a'b;c|d&e*f?g#h(i)j<k>l~m", R"("/a'b;c|d&e*f?g#h(i)j<k>l~m")"},
      {"/caf\u00e9/%u", R"("/caf)" "\u00e9" R"(/%%u")"},
      // Refused: nothing that could be written safely.
      {"", ""},
      {"relative/zz", ""},
      {"/a\nExec=/bin/evil", ""},
      {"/a\tb", ""},
      {"/a\rb", ""},
      {"/a\x7f", ""},
      {"/a\xC2\x85", ""},  // C1 next-line
      {"/a\xff", ""},      // not UTF-8
      {"/a\xC0\xAF", ""},  // overlong "/"
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(desktop_exec_for(c.program), c.exec);
    // An empty expected value marks a refused path, so there is nothing to parse back.
    if (c.exec.empty()) continue;
    std::vector<std::string> argv;
    ASSERT_TRUE(desktop_exec_arguments(c.exec, &argv));
    // The quoted value must split back into exactly one argument equal to the original path. For
    // example, "100%% sure" comes back with a single percent sign.
    EXPECT_EQ(argv, std::vector<std::string>{c.program});
  }
}

TEST(AutostartEntry, ReadsHandWrittenExecValues) {
  struct Case {
    std::string exec;
    bool ok;
    std::vector<std::string> argv;
  } cases[] = {
      {"zavizuviru --tray", true, {"zavizuviru", "--tray"}},
      {R"("/opt/a b/zz" %U)", true, {"/opt/a b/zz", "%U"}},
      {R"(/usr/bin/zz\s--x)", true, {"/usr/bin/zz", "--x"}},
      {R"(env "A=1 2" /zz)", true, {"env", "A=1 2", "/zz"}},
      {R"("/a/100%%")", true, {"/a/100%"}},
      {R"("unterminated)", false, {}},
      {"", true, {}},
  };
  for (const auto &c : cases) {
    // argv starts non-empty so the cases show that a successful call replaces its contents rather
    // than appending; an empty Exec yields an empty vector.
    std::vector<std::string> argv{"old"};
    EXPECT_EQ(desktop_exec_arguments(c.exec, &argv), c.ok) << c.exec;
    // argv is compared only after a success; its contents after a failed parse are not checked.
    if (c.ok) {
      EXPECT_EQ(argv, c.argv) << c.exec;
    }
  }
}

TEST(AutostartEntry, RoundTripInTemporaryConfigFolder) {
  zz_test::TempHome home;
  const std::string file = platform::config_home() + "/autostart/ZaviZuviru.desktop";
  // The config folder must resolve inside the temporary home, so this test never touches the real
  // user's autostart folder.
  ASSERT_EQ(file, home.root() + "/config/autostart/ZaviZuviru.desktop");
  const std::string program = "/opt/Zavi Zuviru/100% sure/zavizuviru";

  ASSERT_TRUE(platform::write_autostart_entry(file, "ZaviZuviru", program));
  EXPECT_EQ(zz_test::read_all(file),
            "[Desktop Entry]\nType=Application\nName=ZaviZuviru\nExec=\"/opt/Zavi Zuviru/100%% sure/zavizuviru\"\n");
  std::string exec;
  ASSERT_TRUE(platform::read_autostart_exec(file, &exec));
  std::vector<std::string> argv;
  ASSERT_TRUE(desktop_exec_arguments(exec, &argv));
  EXPECT_EQ(argv, std::vector<std::string>{program});

  EXPECT_FALSE(platform::write_autostart_entry(file, "ZaviZuviru", "/bad\npath"));
  // The refused write returns false and leaves the file as it was, so the earlier entry can still
  // be read.
  EXPECT_TRUE(platform::read_autostart_exec(file, &exec));  // the old entry stays

  // Exec outside the entry's group does not count; a hidden entry is switched off.
  zz_test::write_all(file, "[Other]\nExec=/zz\n");
  EXPECT_FALSE(platform::read_autostart_exec(file, &exec));
  zz_test::write_all(file, "# note\n[Desktop Entry]\r\nExec = /zz --x\r\nHidden=true\n");
  // Hidden=true makes the read report no entry even though Exec is present. The next case shows
  // that CRLF line ends and blanks around = are otherwise accepted.
  EXPECT_FALSE(platform::read_autostart_exec(file, &exec));
  zz_test::write_all(file, "# note\n[Desktop Entry]\r\nExec = /zz --x\r\nHidden=false\n");
  ASSERT_TRUE(platform::read_autostart_exec(file, &exec));
  EXPECT_EQ(exec, "/zz --x");

  EXPECT_TRUE(platform::remove_autostart_entry(file));
  EXPECT_FALSE(zz_test::exists(file));
  // Removing an entry that is already absent still counts as success.
  EXPECT_TRUE(platform::remove_autostart_entry(file));
  EXPECT_FALSE(platform::read_autostart_exec(file, &exec));
}

}  // namespace
