/*
 * Drives platform::allow_udp_port against a temporary folder of empty executable files and a ufw
 * configuration file. FirewallSetup::run is replaced by a recorder, so the test sees exactly which
 * command lines would run and with what timeout. FakeSystem owns the folder, the recorded calls
 * and the exit codes to answer with. Each case installs the programs it needs, writes the ufw
 * ENABLED line and sets the exit codes, then makes one call. The recorded argv lists are rewritten
 * with short names so they can be compared with plain expected command lines.
 */
#include "platform/firewall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>

#include "support/temp_home.h"

namespace {

using Argv = std::vector<std::string>;

// A folder of stand-in programs and a ufw configuration; no real firewall is asked.
class FakeSystem {
 public:
  // Makes a unique folder holding sbin and bin and lists them as program_dirs, sbin first. The run
  // hook records every argv and timeout and answers with the exit code mapped to the command's
  // key, or 0 when no code is mapped.
  FakeSystem() {
    char tmpl[] = "/tmp/zz-fw-XXXXXX";
    root_ = mkdtemp(tmpl);
    setup.program_dirs = {root_ + "/sbin", root_ + "/bin"};
    mkdir((root_ + "/sbin").c_str(), 0755);
    mkdir((root_ + "/bin").c_str(), 0755);
    setup.ufw_config = root_ + "/ufw.conf";
    setup.run = [this](const Argv &argv, int timeout_ms) {
      calls.push_back(argv);
      timeouts.push_back(timeout_ms);
      // The key is the word after the program, or the word after the program that pkexec wraps.
      // For [pk, fc, --add-port=9876/udp] the key is --add-port=9876/udp, the same as for the
      // direct call, so one exits entry covers both forms.
      auto it = exits.find(argv.size() > 1 ? argv[argv[0] == pkexec() ? 2 : 1] : "");
      return it == exits.end() ? 0 : it->second;
    };
  }
  ~FakeSystem() { zz_test::remove_tree(root_); }
  // Creates an empty file and marks it executable. The run hook never starts it, so only its
  // presence and mode matter to the code under test.
  void install(const std::string &dir, const std::string &name) {
    std::string p = root_ + "/" + dir + "/" + name;
    zz_test::write_all(p, "");
    chmod(p.c_str(), 0755);
  }
  std::string fc() const { return root_ + "/bin/firewall-cmd"; }
  std::string ufw() const { return root_ + "/sbin/ufw"; }
  std::string pkexec() const { return root_ + "/bin/pkexec"; }

  platform::FirewallSetup setup;
  std::vector<Argv> calls;
  std::vector<int> timeouts;
  std::map<std::string, int> exits;  // exit code by the command's first argument

 private:
  std::string root_;
};

TEST(FirewallRule, CommandsPerManager) {
  struct Case {
    const char *what;
    bool firewalld, firewalld_running, ufw, ufw_enabled, pkexec, as_root;
    std::map<std::string, int> exits;
    bool ok;
    // The expected lines follow the order of the calls. An empty list means allow_udp_port ran no
    // command at all.
    std::vector<std::string> expected;  // commands, "fc"/"ufw"/"pk" standing for the programs
  } cases[] = {
      {"no manager installed", false, false, false, false, true, true, {}, true, {}},
      {"firewalld installed, not running", true, false, false, false, true, true, {}, true, {"fc --state"}},
      {"firewalld as root", true, true, false, false, false, true, {}, true,
       {"fc --state", "fc --add-port=9876/udp", "fc --permanent --add-port=9876/udp"}},
      {"firewalld through pkexec", true, true, false, false, true, false, {}, true,
       {"fc --state", "pk fc --add-port=9876/udp", "pk fc --permanent --add-port=9876/udp"}},
      {"firewalld, no pkexec to elevate with", true, true, false, false, false, false, {}, false, {"fc --state"}},
      {"firewalld refuses the runtime rule", true, true, false, false, true, true, {{"--add-port=9876/udp", 1}},
       false, {"fc --state", "fc --add-port=9876/udp"}},
      {"ufw installed, disabled", false, false, true, false, true, true, {}, true, {}},
      {"ufw as root", false, false, true, true, true, true, {}, true, {"ufw allow 9876/udp comment ZaviZuviru"}},
      {"ufw through pkexec", false, false, true, true, true, false, {}, true,
       {"pk ufw allow 9876/udp comment ZaviZuviru"}},
      {"ufw fails or times out", false, false, true, true, true, true, {{"allow", -1}}, false,
       {"ufw allow 9876/udp comment ZaviZuviru"}},
      {"firewalld wins over ufw", true, true, true, true, true, true, {}, true,
       {"fc --state", "fc --add-port=9876/udp", "fc --permanent --add-port=9876/udp"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    FakeSystem sys;
    if (c.firewalld) sys.install("bin", "firewall-cmd");
    if (c.ufw) sys.install("sbin", "ufw");
    if (c.pkexec) sys.install("bin", "pkexec");
    // The ufw configuration is always written; only the ENABLED line differs between an enabled
    // and a disabled ufw.
    zz_test::write_all(sys.setup.ufw_config, c.ufw_enabled ? "# ufw\nENABLED=yes\nLOGLEVEL=low\n" : "ENABLED=no\n");
    sys.exits = c.exits;
    // A firewalld that is installed but not running is modelled by this exit code for --state. The
    // expected lists show the call stops after that check and still reports success.
    if (!c.firewalld_running) sys.exits["--state"] = 252;
    sys.setup.as_root = c.as_root;

    EXPECT_EQ(platform::allow_udp_port(9876, "ZaviZuviru", sys.setup), c.ok);
    std::vector<std::string> got;
    for (const auto &argv : sys.calls) {
      std::string line;
      for (const auto &a : argv) {
        // Full program paths are replaced by fc, ufw or pk; every other word is kept as it is.
        std::string word = a == sys.fc() ? "fc" : a == sys.ufw() ? "ufw" : a == sys.pkexec() ? "pk" : a;
        line += (line.empty() ? "" : " ") + word;
      }
      got.push_back(line);
    }
    EXPECT_EQ(got, c.expected);
    // Every recorded call must carry a timeout above 14000 and no more than 15000 milliseconds.
    for (int t : sys.timeouts) {
      EXPECT_GT(t, 14000);
      EXPECT_LE(t, 15000);
    }
  }
}

TEST(FirewallRule, PortZeroAndProgramsOutsideTheKnownFolders) {
  FakeSystem sys;
  sys.install("bin", "firewall-cmd");
  sys.setup.as_root = true;
  // Port 0 is refused before any command is run, even with firewall-cmd installed and root rights.
  EXPECT_FALSE(platform::allow_udp_port(0, "ZaviZuviru", sys.setup));
  EXPECT_TRUE(sys.calls.empty());

  // A firewall-cmd that is not executable is not there.
  sys.setup.program_dirs = {"/nonexistent"};
  // With program_dirs pointing at a folder that does not exist, firewall-cmd is not found. No
  // command runs, and the call succeeds just as it does when no manager is installed.
  EXPECT_TRUE(platform::allow_udp_port(9876, "ZaviZuviru", sys.setup));
  EXPECT_TRUE(sys.calls.empty());
}

TEST(RunCommand, ArgumentsReachTheProgramAsTheyAre) {
  // test(1) compares the strings it is given; a shell would have split or expanded them.
  EXPECT_EQ(platform::run_command({"/usr/bin/test", "a;b $(id) `id` *", "=", "a;b $(id) `id` *"}, 5000), 0);
  EXPECT_EQ(platform::run_command({"/usr/bin/test", "x", "=", "y"}, 5000), 1);
  EXPECT_EQ(platform::run_command({"/bin/true"}, 5000), 0);
  EXPECT_EQ(platform::run_command({"/bin/false"}, 5000), 1);
  // -1 marks a program that could not be run: a missing path, a bare name that would need a PATH
  // search, or an empty argv.
  EXPECT_EQ(platform::run_command({"/nonexistent/program"}, 5000), -1);
  EXPECT_EQ(platform::run_command({"true"}, 5000), -1);  // no search through PATH
  EXPECT_EQ(platform::run_command({}, 5000), -1);

  auto start = std::chrono::steady_clock::now();
  // A child that outlives the 200 ms timeout yields -1. The call must return well before the
  // child's own ten seconds are up.
  EXPECT_EQ(platform::run_command({"/bin/sleep", "10"}, 200), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
