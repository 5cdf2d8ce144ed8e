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

void wipe(std::string &s) {
  tesk_secure_wipe(s.data(), s.size());
  s.clear();
}

bool valid_store_name(const std::string &name) {
  return !name.empty() && name.find_first_of("/\\.") == std::string::npos;
}

std::string path_of(const char *name) {
  const std::string dir = to_utf8(app_data_dir());
  if (dir.empty() || name == nullptr || !valid_store_name(name)) return {};
  return dir + "/" + name;
}

bool write_private(const std::string &path, const void *data, size_t size) {
  if (machine_failed() || path.empty()) return false;
  if (machine_scope()) {
    // Both the folder and a file already under the name must be root's alone;
    // a link in place of either refuses the write.
    if (!platform::private_path(platform::parent_dir(path), 0)) return false;
    if (platform::file_state(path) != platform::FileState::Absent && !platform::private_path(path, 0)) return false;
  }
  return platform::write_file_atomic(path, data, size);
}

bool seal_or_open(bool seal, const std::vector<uint8_t> &in, std::vector<uint8_t> *out) {
  const std::string dir = store_dir();
  if (dir.empty()) return false;
  const platform::SealKeyPlace place =
      machine_scope() ? platform::machine_seal_key(dir) : platform::user_seal_key(dir);
  return seal ? platform::seal(place, kSealDescription, in.data(), in.size(), out)
              : platform::unseal(place, kSealDescription, in.data(), in.size(), out);
}

bool write_protected(const std::string &path, const std::string &plaintext) {
  std::vector<uint8_t> copy(plaintext.begin(), plaintext.end());
  std::vector<uint8_t> blob;
  bool ok = seal_or_open(true, copy, &blob) && write_private(path, blob.data(), blob.size());
  tesk_secure_wipe(copy.data(), copy.size());
  return ok;
}

bool read_file(const std::string &path, std::vector<uint8_t> *out) {
  if (path.empty()) return false;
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
  if (!seal_or_open(false, blob, &opened)) return -1;
  plaintext->assign(opened.begin(), opened.end());
  tesk_secure_wipe(opened.data(), opened.size());
  return 1;
}

void fatal(const char *text) {
  failHostStore(text);
  throw std::runtime_error(text);
}

}  // namespace keystore::detail
