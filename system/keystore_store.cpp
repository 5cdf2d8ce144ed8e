// The store's scope, folders, failure latch and configuration.
#include "system/keystore_internal.h"

#include "platform/owner_mode.h"
#include "platform/private_file.h"
#include "platform/user_folders.h"
#include "system/ipc_protocol.h"
#include "system/text.h"

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace keystore {
namespace {

// Written once by the first configureHostStore before other threads start.
HostStoreScope g_scope = HostStoreScope::User;
// Set by the first configureHostStore call whatever its outcome, so the scope can never change
// afterwards.
bool g_configured = false;
// Empty until configure_machine fills it; store_dir hands it out in machine scope.
std::string g_machine_dir;

// False once failHostStore latches a machine-scope failure; it is read without the lock so
// hostStoreHealthy stays cheap, while g_failure is guarded by g_failure_lock.
std::atomic<bool> g_healthy{true};
std::mutex g_failure_lock;
std::string g_failure;

// Empty when there is no config home, which configureHostStore reports as an unusable per-user
// store.
std::string user_store_dir() {
  const std::string config = platform::config_home();
  return config.empty() ? std::string() : config + "/" + platform::kAppFolderName;
}

// Every entry of the machine folder must be root's alone. All are visited so
// that one listing tells the whole story.
bool machine_entries_private(bool *listing_failed) {
  *listing_failed = false;
  // A missing folder has no entries and passes; any other open error is a listing failure.
  DIR *d = ::opendir(g_machine_dir.c_str());
  if (d == nullptr) {
    *listing_failed = errno != ENOENT;
    return true;
  }
  bool all_private = true;
  while (true) {
    // errno is cleared before each readdir because a null result means either the end or an error,
    // told apart only by errno; an error counts as a non-private entry.
    errno = 0;
    dirent *e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) all_private = false;
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // No early exit on a bad entry, so every entry is checked in the one pass.
    if (!platform::private_path(g_machine_dir + "/" + e->d_name, 0)) all_private = false;
  }
  ::closedir(d);
  return all_private;
}

// Loads every stored item once; each throws through detail::fatal on a bad file.
void check_whole_store() {
  using detail::fatal;
  // A settings file is optional, but one that exists must decode.
  std::string settings;
  if (readHostFile(u"settings", &settings)) {
    const std::vector<uint8_t> record(settings.begin(), settings.end());
    host_service::Settings parsed;
    if (!host_service::decode_settings(record, &parsed)) fatal("machine settings malformed");
  }
  // Each item is loaded only to prove it reads and is wiped at once; the identity may be created
  // here when absent.
  tesk_keypair identity;
  bool created = false;
  load_or_create_identity(&identity, &created);
  tesk_secure_wipe(&identity, sizeof identity);
  load_clients();
  std::string password = load_password_blob();
  detail::wipe(password);
  tesk_relay_config relays = load_relays();
  tesk_secure_wipe(&relays, sizeof relays);
}

bool configure_machine(std::string *error) {
  // A failure latched earlier refuses configuration before any folder is touched.
  if (!hostStoreHealthy(error)) return false;
  const std::string base = platform::machine_root();
  if (base.empty()) detail::fatal("ProgramData unavailable");
  g_machine_dir = base + "/Host";
  // Both the base and the Host folder must end up private; detail::fatal throws, and
  // configureHostStore turns that into the error text.
  if (!platform::create_private_directory(base, 0) || !platform::create_private_directory(g_machine_dir, 0)) {
    detail::fatal("machine directory protection invalid");
  }
  bool listing_failed = false;
  bool all_private = machine_entries_private(&listing_failed);
  if (listing_failed) detail::fatal("machine directory enumeration failed");
  if (!all_private) detail::fatal("machine file protection invalid");
  check_whole_store();
  // A load can latch a failure through failHostStore without throwing, such as a failed write;
  // this final check reports it.
  return hostStoreHealthy(error);
}

}  // namespace

namespace detail {

bool machine_scope() { return g_scope == HostStoreScope::Machine; }

bool machine_failed() { return machine_scope() && !g_healthy.load(); }

std::string store_dir() { return machine_scope() ? g_machine_dir : user_store_dir(); }

}  // namespace detail

bool configureHostStore(HostStoreScope scope, std::string *error) {
  // A repeated call with the same scope only reports the current state; a different scope is
  // refused.
  if (g_configured) {
    if (scope == g_scope) {
      if (scope == HostStoreScope::User && user_store_dir().empty()) {
        if (error) *error = "no home folder for the per-user key store";
        return false;
      }
      return hostStoreHealthy(error);
    }
    if (error) *error = "Host store scope already configured";
    return false;
  }
  // Marked configured before any work, so a failed setup still fixes the scope.
  g_configured = true;
  g_scope = scope;
  if (scope == HostStoreScope::User) {
    // Without a home there is nowhere safe to keep the identity: the store is
    // unavailable rather than placed in the current folder.
    if (user_store_dir().empty()) {
      if (error) *error = "no home folder for the per-user key store";
      return false;
    }
    return true;
  }
  // Exceptions from the machine checks, detail::fatal's included, become the error text and a
  // false result.
  try {
    return configure_machine(error);
  } catch (const std::exception &e) {
    if (error) *error = e.what();
    return false;
  }
}

HostStoreScope hostStoreScope() { return g_scope; }

std::u16string hostStoreDirectory() { return to_wide(detail::store_dir()); }

bool hostStoreHealthy(std::string *failure) {
  // Healthy is the common case and needs no lock; the text is copied under the lock failHostStore
  // writes it with.
  if (g_healthy.load()) return true;
  if (failure) {
    std::lock_guard<std::mutex> lock(g_failure_lock);
    *failure = g_failure;
  }
  return false;
}

void failHostStore(const std::string &text) {
  // Per-user scope never latches, so its failures stay per call.
  if (!detail::machine_scope()) return;
  std::lock_guard<std::mutex> lock(g_failure_lock);
  // Rechecked under the lock so that, of two racing failures, only the first text is kept.
  if (!g_healthy.load()) return;
  g_failure = text;
  g_healthy.store(false);
}

bool verifyHostProtection() {
  static const char kProbe[] = "TZDPAPI";
  // The seven characters without the terminator; sealing then opening must give them back byte for
  // byte.
  const std::vector<uint8_t> probe(kProbe, kProbe + 7);
  std::vector<uint8_t> blob, opened;
  return detail::seal_or_open(true, probe, &blob) && detail::seal_or_open(false, blob, &opened) && opened == probe;
}

bool readHostFile(const char16_t *name, std::string *out) {
  if (name == nullptr || out == nullptr) return false;
  const std::string bare = to_utf8(name);
  // Names are checked as the writer checks them: a reader must not be led
  // out of the store folder either.
  if (!detail::valid_store_name(bare)) return false;
  const std::string path = detail::path_of(bare.c_str());
  // An absent file is a plain false in either scope, not a failure.
  if (platform::file_state(path) == platform::FileState::Absent) return false;
  std::vector<uint8_t> bytes;
  if (!detail::read_file(path, &bytes)) {
    // In machine scope an existing but unreadable file is fatal and throws; per user it reads like
    // an absent one.
    if (detail::machine_scope()) detail::fatal("machine file unreadable");
    return false;
  }
  out->assign(bytes.begin(), bytes.end());
  // The intermediate buffer is wiped so that after the call only out holds the file's bytes.
  tesk_secure_wipe(bytes.data(), bytes.size());
  return true;
}

bool writeHostFile(const char16_t *name, const void *data, size_t size) {
  if (name == nullptr) return false;
  const std::string bare = to_utf8(name);
  if (!detail::valid_store_name(bare)) return false;
  // A latched store refuses every write; a refused or failed write latches the failure in machine
  // scope, and a repeat latch keeps the first text.
  if (hostStoreHealthy(nullptr) && detail::write_private(detail::path_of(bare.c_str()), data, size)) return true;
  failHostStore("machine file write failed");
  return false;
}

void resetHostStoreForTests() {
  // Taken so the reset cannot interleave with a failHostStore.
  std::lock_guard<std::mutex> lock(g_failure_lock);
  g_scope = HostStoreScope::User;
  g_configured = false;
  g_machine_dir.clear();
  g_failure.clear();
  g_healthy.store(true);
}

}  // namespace keystore
