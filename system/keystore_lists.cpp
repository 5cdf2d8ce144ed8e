// The relay list ("relays", sealed: it holds the relay network keys) and the
// authorized devices ("authorized_clients", private).
#include "system/keystore_internal.h"

#include "platform/private_file.h"
#include "system/log/hostlog.h"

#include <vector>

namespace keystore {
namespace {

using detail::fatal;

// Buffers for the serialized lists. When a list's text does not fit, the serializer gives a length
// of 0 and the save fails.
constexpr size_t kRelayTextCap = 5400;
constexpr size_t kClientTextCap = 65536;

}  // namespace

tesk_relay_config load_relays() {
  tesk_relay_config list{};
  std::string text;
  int state = detail::read_protected(detail::path_of("relays"), &text);
  const bool machine = detail::machine_scope();
  if (state == detail::kLocked) {
    hlog("relays: %s: no relay servers", detail::locked_line(detail::path_of("relays")).c_str());
    // A locked file is passed on as unreadable but is not kept aside, so it can be opened again
    // once its key is back.
    state = -1;  // no list, and nothing moved
  } else if (state == -1) {
    detail::wipe(text);
    if (machine) fatal("machine relays unreadable");
    // Kept aside so that the next save cannot overwrite the only copy of what it held.
    const std::string kept = platform::kept_aside_text(platform::keep_aside_as_bad(detail::path_of("relays")));
    hlog("relays is unreadable (another user's or damaged; %s): no relay servers", kept.c_str());
  }
  // The read state goes to the loader with the text. The text is empty unless the state is 1.
  const int rc = tesk_relay_config_load_stored(&list, text.data(), text.size(), state);
  detail::wipe(text);
  // Only a text that was read but fails to parse counts as malformed; that file is then kept
  // aside, like an unreadable one.
  if (rc != 0 && state == 1) {
    if (machine) fatal("machine relays malformed");
    const std::string kept = platform::kept_aside_text(platform::keep_aside_as_bad(detail::path_of("relays")));
    hlog("relays is malformed (%s): no relay servers", kept.c_str());
  } else if (rc != 0 && state == 0) {
    // A build without a usable built-in relay: nothing to fall back to.
    hlog("relays: no built-in relay server: no relay servers");
  }
  return list;
}

bool save_relays(const tesk_relay_config &list) {
  std::vector<char> buf(kRelayTextCap, '\0');
  const size_t len = tesk_relay_config_save(&list, buf.data(), buf.size());
  bool ok = false;
  if (len != 0) {
    std::string copy(buf.data(), len);
    ok = detail::write_protected(detail::path_of("relays"), copy);
    detail::wipe(copy);
  }
  tesk_secure_wipe(buf.data(), buf.size());
  if (ok) return true;
  // failHostStore latches only in the machine scope, so per user a failure here is just logged.
  failHostStore("machine persistence failed");  // nothing in the per-user scope
  hlog("could not save the relay server list");
  return false;
}

tesk_client_list load_clients() {
  tesk_client_list list{};
  const std::string path = detail::path_of("authorized_clients");
  std::vector<uint8_t> bytes;
  // A file that cannot be read gives an empty list. Per user this happens silently; in the machine
  // scope only an absent file is accepted.
  if (detail::read_file(path, &bytes)) {
    if (tesk_client_list_load(&list, reinterpret_cast<const char *>(bytes.data()), bytes.size()) != 0) {
      // The list is reset so no partly loaded entries are returned.
      list = tesk_client_list{};
      if (detail::machine_scope()) fatal("machine authorized clients malformed");
      const std::string kept = platform::kept_aside_text(platform::keep_aside_as_bad(path));
      hlog("authorized_clients is malformed (%s): no paired devices loaded", kept.c_str());
    }
    return list;
  }
  if (detail::machine_scope() && platform::file_state(path) != platform::FileState::Absent) {
    fatal("machine authorized clients unreadable");
  }
  return list;
}

bool save_clients(const tesk_client_list &list) {
  std::vector<char> buf(kClientTextCap, '\0');
  const size_t len = tesk_client_list_save(&list, buf.data(), buf.size());
  // Unlike the relay list, the device list is written private but unsealed.
  if (len != 0 && detail::write_private(detail::path_of("authorized_clients"), buf.data(), len)) return true;
  failHostStore("machine persistence failed");
  hlog("could not save the paired devices list");
  return false;
}

}  // namespace keystore
