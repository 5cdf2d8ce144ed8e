/*
 * Runs external commands without a shell and uses them to open one inbound UDP port in firewalld
 * or ufw. run_command forks, execs an absolute path with a fixed environment and /dev/null as
 * standard streams, learns through a close-on-exec pipe whether the exec took, and polls for the
 * exit until a deadline. allow_udp_port runs every command through FirewallSetup::run under one
 * shared deadline, putting pkexec in front unless running as root.
 */
#include "platform/firewall.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

std::string find_program(const FirewallSetup &setup, const char *name) {
  for (const auto &dir : setup.program_dirs) {
    std::string p = dir + "/" + name;
    // The first folder in program_dirs holding an executable of that name wins.
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

bool ufw_enabled(const std::string &config) {
  std::ifstream in(config);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only the exact line ENABLED=yes counts; an unreadable config reads as disabled.
    if (line == "ENABLED=yes") return true;
  }
  return false;
}

}  // namespace

int run_command(const std::vector<std::string> &argv, int timeout_ms) {
  // An empty argv or a relative program is refused before any pipe or child is created.
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return -1;
  // Everything the child needs is built before the fork.
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  char path_var[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char lang_var[] = "LC_ALL=C";
  char *env[] = {path_var, lang_var, nullptr};

  // The child reports a failed exec through a pipe that a successful one closes.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(report[0]), close(report[1]);
    return -1;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    int keep = fcntl(report[1], F_DUPFD_CLOEXEC, 10);
    int null_fd = open("/dev/null", O_RDWR);
    if (keep >= 10 && null_fd >= 0 && dup2(null_fd, 0) == 0 && dup2(null_fd, 1) == 1 && dup2(null_fd, 2) == 2) {
      close_range(3, unsigned(keep) - 1, 0);
      close_range(unsigned(keep) + 1, ~0U, 0);
      execve(args[0], args.data(), env);
    }
    char failed = 1;
    (void)!write(keep >= 0 ? keep : report[1], &failed, 1);
    _exit(127);
  }
  // The parent must drop its own write end, or read would never see end of file.
  close(report[1]);
  char failed = 0;
  ssize_t got;
  while ((got = read(report[0], &failed, 1)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  // End of file (got 0) means the exec succeeded; a byte or a read error counts as not started.
  bool started = got == 0;
  // A negative timeout acts as zero: the child gets one check and is then killed.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // The killed child is reaped so it does not stay behind as a zombie.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return started && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool allow_udp_port(uint16_t port, const std::string &label, const FirewallSetup &setup) {
  if (port == 0 || !setup.run) return false;
  // One deadline covers all commands; left_ms hands each the time remaining, never below zero.
  const auto deadline = Clock::now() + std::chrono::milliseconds(setup.timeout_ms);
  auto left_ms = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms > 0 ? int(ms) : 0;
  };
  const std::string pkexec = setup.as_root ? std::string() : find_program(setup, "pkexec");
  auto privileged = [&](std::vector<std::string> argv) {
    if (setup.as_root) return setup.run(argv, left_ms()) == 0;
    // Without root and without pkexec, no privileged command can run.
    if (pkexec.empty()) return false;
    argv.insert(argv.begin(), pkexec);
    return setup.run(argv, left_ms()) == 0;
  };
  const std::string spec = std::to_string(port) + "/udp";

  // firewalld answers its state to anybody.
  if (std::string fc = find_program(setup, "firewall-cmd"); !fc.empty() && setup.run({fc, "--state"}, left_ms()) == 0) {
    // The runtime rule comes first; the permanent one is tried only if it succeeded, and both must
    // succeed.
    return privileged({fc, "--add-port=" + spec}) && privileged({fc, "--permanent", "--add-port=" + spec});
  }
  if (std::string ufw = find_program(setup, "ufw"); !ufw.empty() && ufw_enabled(setup.ufw_config)) {
    return privileged({ufw, "allow", spec, "comment", label});
  }
  return true;  // nothing filters inbound traffic
}

}  // namespace platform
