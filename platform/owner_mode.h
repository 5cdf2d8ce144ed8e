// Owner and mode checks for files and folders that a privileged process trusts.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

// No existing component of an absolute path is a symbolic link. The last
// component may be missing; a missing folder before it fails.
bool no_symlink_components(const std::string &path);

// The entry itself (not followed when it is a link) is a regular file or a
// folder owned by owner, with no permission bit for group or others and no
// extended ACL. The folders above it are not looked at.
bool private_entry(const std::string &path, uid_t owner);

// private_entry, reached through no symbolic link at all.
bool private_path(const std::string &path, uid_t owner);

// Creates a folder with mode 0700 (whatever the umask) when it is missing; the
// result is private_path of it, so an existing folder is never changed and
// passes only when it already is private to owner.
bool create_private_directory(const std::string &path, uid_t owner);

}  // namespace platform
