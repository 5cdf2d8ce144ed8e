// Private atomic writes, sealed blobs and capped reads of the key store.
#include "system/keystore_internal.h"

#include "platform/owner_mode.h"
#include "platform/private_file.h"
#include "platform/sealing.h"
#include "system/folders.h"
#include "system/text.h"

#include <tesk/keys.h>

#include <stdexcept>

namespace keystore::detail {
namespace {

constexpr const char *kSealDescription = "ZaviZuviru";

}  // namespace

// The characters are overwritten before clear(), because clear() alone leaves them in the buffer.
void wipe(std::string &s) {
  tesk_secure_wipe(s.data(), s.size());
  s.clear();
}

bool valid_store_name(const std::string &name) {
  // Refusing the dot also keeps out "." and ".." and any name with an extension.
  return !name.empty() && name.find_first_of("/\\.") == std::string::npos;
}

std::string path_of(const char *name) {
  const std::string dir = to_utf8(app_data_dir());
  if (dir.empty() || name == nullptr || !valid_store_name(name)) return {};
  return dir + "/" + name;
}

bool write_private(const std::string &path, const void *data, size_t size) {
  // Once the machine store has failed, every later write is refused.
  if (machine_failed() || path.empty()) return false;
  if (machine_scope()) {
    // Both the folder and a file already under the name must be root's alone;
    // a link in place of either refuses the write.
    if (!platform::private_path(platform::parent_dir(path), 0)) return false;
    if (platform::file_state(path) != platform::FileState::Absent && !platform::private_path(path, 0)) return false;
  }
  // The atomic write replaces the file whole, so a reader sees either the old content or the new.
  return platform::write_file_atomic(path, data, size);
}

namespace {

platform::SealKeyPlace seal_place(const std::string &dir) {
  return machine_scope() ? platform::machine_seal_key(dir) : platform::user_seal_key(dir);
}

}  // namespace

bool seal_or_open(bool seal, const std::vector<uint8_t> &in, std::vector<uint8_t> *out,
                  platform::UnsealFailure *why) {
  // Damaged is the default reason, so a missing store folder or a failed seal reports as damage
  // unless unseal sets another reason.
  if (why) *why = platform::UnsealFailure::Damaged;
  const std::string dir = store_dir();
  if (dir.empty()) return false;
  const platform::SealKeyPlace place = seal_place(dir);
  // Sealing and opening use the same description and the key place of the current scope; a blob
  // sealed in one scope is opened only with that scope's key.
  return seal ? platform::seal(place, kSealDescription, in.data(), in.size(), out)
              : platform::unseal(place, kSealDescription, in.data(), in.size(), out, why);
}

bool write_protected(const std::string &path, const std::string &plaintext) {
  // The text is copied into bytes for sealing. The copy is wiped whether sealing and writing
  // succeed or fail.
  std::vector<uint8_t> copy(plaintext.begin(), plaintext.end());
  std::vector<uint8_t> blob;
  bool ok = seal_or_open(true, copy, &blob) && write_private(path, blob.data(), blob.size());
  tesk_secure_wipe(copy.data(), copy.size());
  return ok;
}

bool read_file(const std::string &path, std::vector<uint8_t> *out) {
  if (path.empty()) return false;
  // In the machine scope a file that fails the private_path check is refused before anything is
  // read.
  if (machine_scope() && !platform::private_path(path, 0)) return false;
  return platform::read_file_capped(path, kMaxFileSize, out);
}

int read_protected(const std::string &path, std::string *plaintext) {
  switch (platform::file_state(path)) {
    case platform::FileState::Absent: return 0;
    case platform::FileState::Error: return -1;
    case platform::FileState::Present: break;
  }
  std::vector<uint8_t> blob;
  if (!read_file(path, &blob)) return -1;
  std::vector<uint8_t> opened;
  platform::UnsealFailure why = platform::UnsealFailure::None;
  if (!seal_or_open(false, blob, &opened, &why)) {
    const bool no_key = why == platform::UnsealFailure::KeyMissing || why == platform::UnsealFailure::KeyUnusable;
    // Only a missing or unusable key in the per-user scope counts as locked. In the machine scope,
    // and for any other unseal failure, the file is reported as unreadable (-1).
    return no_key && !machine_scope() ? kLocked : -1;
  }
  plaintext->assign(opened.begin(), opened.end());
  tesk_secure_wipe(opened.data(), opened.size());
  return 1;
}

namespace {

// The sealing key's file, and whether it is missing (rather than unusable).
std::string key_file(bool *missing) {
  std::string key = seal_place(store_dir()).key_file;
  *missing = platform::file_state(key) == platform::FileState::Absent;
  return key;
}

}  // namespace

std::string locked_line(const std::string &path) {
  bool missing = false;
  const std::string key = key_file(&missing);
  // For example: "<path> cannot be opened: its sealing key <key> is missing; left as it is".
  return path + " cannot be opened: its sealing key " + key + (missing ? " is missing" : " cannot be used") +
         "; left as it is";
}

std::string identity_locked_message(const std::string &path) {
  const std::string dir = store_dir();
  bool missing = false;
  const std::string key = key_file(&missing);
  // The key is made anew only while no sealed file is left in the folder, so
  // starting over means moving every one of them out, not just the identity.
  std::vector<std::string> sealed;
  // The sealed files found here are all named in the message. When none are found, the message
  // falls back to naming "identity".
  platform::sealed_files_in(dir, &sealed);
  std::string names;
  for (const std::string &n : sealed) names += (names.empty() ? "" : ", ") + n;
  if (names.empty()) names = "identity";
  return std::string("This PC's identity cannot be opened because its key file ") +
         (missing ? "is missing" : "cannot be used (it must be a private file of yours)") +
         ".\n\n"
         "Identity: " + path + "\n"
         "Key file: " + key + "\n\n"
         "The identity has been left as it is. To use it again, restore the folder " + platform::parent_dir(key) +
         " (from a backup, or by starting with the XDG_STATE_HOME used before) and start ZaviZuviru again.\n\n"
         "To start over with a new identity instead, move these files out of " + dir + ": " + names +
         ". Hosts paired with this PC must then pair again.";
}

void fatal(const char *text) {
  // In the machine scope the failure is latched before the throw, so later store calls see
  // machine_failed.
  failHostStore(text);
  throw std::runtime_error(text);
}

}  // namespace keystore::detail
