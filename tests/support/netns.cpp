// Reruns a test inside a private network namespace and wires up its links.
#include "support/netns.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace zz_test {
namespace {

// Set in the child, so the rerun knows it is already inside and returns kInside.
constexpr const char *kInsideVariable = "ZZ_TEST_IN_NETNS";

const char *unshare_path() {
  for (const char *p : {"/usr/bin/unshare", "/bin/unshare"})
    if (access(p, X_OK) == 0) return p;
  return nullptr;
}

int run(const std::string &cmd) { return std::system(cmd.c_str()); }

}  // namespace

NetnsRun rerun_test_in_network_namespace(int timeout_ms) {
  if (getenv(kInsideVariable)) return NetnsRun::kInside;
  const char *unshare = unshare_path();
  // The probe runs a trivial command under unshare -rn, so namespaces that are missing or not
  // allowed give kUnavailable instead of a failure.
  if (!unshare || run("unshare -rn true >/dev/null 2>&1") != 0) return NetnsRun::kUnavailable;

  char self[4096];
  // readlink does not add a terminator, so one byte is kept free for the one set below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    ADD_FAILURE() << "cannot find this test program";
    return NetnsRun::kDone;
  }
  self[n] = '\0';
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The filter reruns only the current test in the child.
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();

  // Output still buffered would otherwise be printed twice, once by each process after the fork.
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return NetnsRun::kDone;
  }
  if (pid == 0) {
    setenv(kInsideVariable, "1", 1);
    // The child inherits the marker variable and reruns this program under unshare with the
    // filter; _exit(127) runs only when exec fails.
    execl(unshare, unshare, "-rn", self, filter.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  pid_t done = 0;
  // Polls every 20 ms until the child exits or the timeout passes.
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (done == 0) {
    // A child that outlives the timeout is killed, then reaped.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the test inside the namespace outlived " << timeout_ms << " ms";
    return NetnsRun::kDone;
  }
  // Passes only when the child exited normally with status 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test inside the namespace failed (status " << status << "); its output is above";
  return NetnsRun::kDone;
}

bool only_loopback() {
  struct if_nameindex *names = if_nameindex();
  if (!names) return false;
  bool ok = true;
  // Any interface not named lo makes this false, as does if_nameindex failing.
  for (struct if_nameindex *i = names; i->if_index != 0; ++i)
    if (std::string(i->if_name) != "lo") ok = false;
  if_freenameindex(names);
  return ok;
}

bool loopback_up(const std::vector<std::string> &addresses) {
  std::string cmd = "ip link set lo up";
  for (const auto &a : addresses) cmd += " && ip addr add " + a + " dev lo";
  return run(cmd) == 0;
}

// Makes a veth pair, name plus "a" here and name plus "b" moved into pid's namespace, and gives
// each end its address and a default route through it; true only if both command chains succeed.
bool veth_to_process(pid_t pid, const std::string &name, const std::string &here, const std::string &there) {
  const std::string p = std::to_string(pid);
  const std::string a = name + "a", b = name + "b";
  if (run("ip link add " + a + " type veth peer name " + b + " netns " + p + " && ip addr add " + here + " dev " +
          a + " && ip link set " + a + " up && ip route replace default dev " + a) != 0)
    return false;
  return run("nsenter -t " + p + " -n sh -c 'ip link set lo up && ip addr add " + there + " dev " + b +
             " && ip link set " + b + " up && ip route replace default dev " + b + "'") == 0;
}

}  // namespace zz_test
