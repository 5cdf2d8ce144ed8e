/*
 * Finds the key store's folder, creating the per-user one when missing, and reads the running
 * program's own path.
 */
#include "system/folders.h"

#include "platform/private_file.h"
#include "system/keystore.h"
#include "system/text.h"

#include <unistd.h>

#include <vector>

std::u16string app_data_dir() {
  if (keystore::hostStoreScope() == keystore::HostStoreScope::Machine) return keystore::hostStoreDirectory();
  std::u16string dir = keystore::hostStoreDirectory();
  if (!dir.empty()) platform::make_private_dirs(to_utf8(dir));  // a failure shows at the first write
  return dir;
}

std::u16string exe_path() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // A result filling the whole buffer may be a cut-off path, so it is refused rather than returned
  // partly.
  if (n <= 0 || size_t(n) >= buf.size()) return {};
  return to_wide(std::string(buf.data(), size_t(n)));
}
