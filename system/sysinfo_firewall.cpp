/*
 * Asks the platform layer to allow a UDP port, passing whether the process runs as effective root.
 */
#include <unistd.h>

#include "platform/firewall.h"
#include "platform/user_folders.h"
#include "system/sysinfo.h"

namespace sysinfo {

bool add_firewall_rule(uint16_t port) {
  platform::FirewallSetup setup;
  setup.as_root = geteuid() == 0;
  return platform::allow_udp_port(port, platform::kAppFolderName, setup);
}

}  // namespace sysinfo
