// The relay list ("relays", sealed) and the authorized devices
// ("authorized_clients", private).
#include "system/keystore_internal.h"

#include "platform/private_file.h"

namespace keystore::detail {

void check_stored_lists() {
  std::string relays;
  const int state = read_protected(path_of("relays"), &relays);
  wipe(relays);
  if (state == -1) fatal("machine relays unreadable");
  const std::string clients_path = path_of("authorized_clients");
  std::vector<uint8_t> clients;
  if (platform::file_state(clients_path) != platform::FileState::Absent && !read_file(clients_path, &clients)) {
    fatal("machine authorized clients unreadable");
  }
}

}  // namespace keystore::detail
