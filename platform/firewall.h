// Opens a UDP port in the active firewall manager (firewalld or ufw). Its
// command is started with an argument vector, never through a shell.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Runs argv (argv[0] an absolute path) with a plain environment and no
// input or output; the exit code, or -1 when it could not start, was killed
// by a signal or did not finish within timeout_ms (it is then killed).
int run_command(const std::vector<std::string> &argv, int timeout_ms);

using CommandRunner = std::function<int(const std::vector<std::string> &argv, int timeout_ms)>;

struct FirewallSetup {
  CommandRunner run = run_command;
  // Where the managers' programs are looked for; never the caller's PATH.
  std::vector<std::string> program_dirs = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
  std::string ufw_config = "/etc/ufw/ufw.conf";
  bool as_root = false;  // otherwise each command goes through pkexec
  int timeout_ms = 15000;  // for all commands together
};

// True when the port is open for inbound UDP, or when no firewall manager is
// active. Port 0 is refused.
bool allow_udp_port(uint16_t port, const std::string &label, const FirewallSetup &setup);

}  // namespace platform
