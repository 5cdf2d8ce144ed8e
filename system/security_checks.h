// Whether a file or folder can be trusted by a process running as root: no
// symbolic link anywhere on its path, a trusted owner, and nobody else allowed
// to change it. Also private folders, process identity and privileges.
// Paths are UTF-16, as the store and the host log keep them.
#pragma once

#include <sys/types.h>

#include <string>

namespace host_service {

// How strict a path check is. Trusted accounts are root (user and group 0);
// they may hold any right.
enum class PathKind {
  Private = 0,   // nobody else holds any right, not even one passed on to new entries
  ReadOnly = 1,  // nobody else may write (a folder: create, delete or rename entries)
  Ancestor = 2,  // others may add entries to a sticky folder, but never replace or remove them
};

// True when the absolute path has no symbolic link among its components. The
// last component may be missing; a missing folder on the way fails, as does a
// relative path. The root itself is not tested.
bool no_reparse_components(const std::u16string &path);

bool check_path(const std::u16string &path, PathKind kind);

// check_path with PathKind::Private when strict, PathKind::ReadOnly otherwise.
bool protected_path(const std::u16string &path, bool strict);

// Every folder above the path, from the root down, passes PathKind::Ancestor;
// the path itself is not checked.
bool protected_ancestors(const std::u16string &path);

// Creates the folder private to root (mode 0700, no ACL entries) and checks
// it. An existing folder is never changed and passes only if already private.
bool create_private_directory(const std::u16string &path);

// The process runs as root (real and effective user). Its session id is
// stored in session when given.
bool system_process(pid_t process, unsigned long *session);

// The process runs with root's rights (effective user 0).
bool elevated_admin_process(pid_t process);

// Raises a capability this process holds in its permitted set, by name
// (u"cap_net_admin"); false when it does not hold it or the name is unknown.
bool enable_privilege(const char16_t *privilege);

}  // namespace host_service
