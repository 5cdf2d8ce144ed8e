#include "platform/owner_mode.h"

#include "platform/private_file.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

namespace platform {
namespace {

// An access or default ACL beyond the mode bits is stored as one of these
// attributes; the kernel drops the attribute when the ACL equals the mode.
bool has_extended_acl(const std::string &path) {
  for (const char *name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    ssize_t n = ::lgetxattr(path.c_str(), name, nullptr, 0);
    if (n > 0) return true;
    if (n < 0 && errno != ENODATA && errno != ENOTSUP) return true;  // cannot tell: not private
  }
  return false;
}

}  // namespace

bool no_symlink_components(const std::string &path) {
  if (path.size() < 2 || path[0] != '/') return false;
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    if (slash > pos) {  // skip empty components ("//")
      std::string prefix = path.substr(0, slash);
      struct stat st{};
      if (::lstat(prefix.c_str(), &st) != 0) {
        return (errno == ENOENT) && slash == path.size();
      }
      if (S_ISLNK(st.st_mode)) return false;
    }
    pos = slash + 1;
  }
  return true;
}

bool private_entry(const std::string &path, uid_t owner) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != owner) return false;
  if ((st.st_mode & 077) != 0) return false;
  return !has_extended_acl(path);
}

bool private_path(const std::string &path, uid_t owner) {
  return no_symlink_components(path) && private_entry(path, owner);
}

bool create_private_directory(const std::string &path, uid_t owner) {
  if (!no_symlink_components(path)) return false;
  if (!make_dir_0700(path)) return false;
  return private_path(path, owner);
}

}  // namespace platform
