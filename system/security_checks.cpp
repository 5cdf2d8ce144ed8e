/*
 * Decides whether a path can be relied on by a root process: no_links walks every prefix of the
 * path and refuses symbolic links, then check reads the owner and access grants through
 * platform::read_file_security. The owner must be root, and each grant giving any right must go to
 * root's user or group or pass untrusted_grant_ok, whose leniency rises from PathKind::Private
 * through ReadOnly to Ancestor. The public functions convert UTF-16 paths and pick the kind; the
 * process checks read a process's user ids.
 */
#include "system/security_checks.h"

#include "platform/file_security.h"
#include "system/text.h"

namespace host_service {
namespace {

using platform::AccessGrant;

// Owner entries follow the file owner; user and group entries pass only for id 0; the Others entry
// never does.
bool trusted_grantee(const AccessGrant &g, const platform::FileSecurity &sec) {
  switch (g.who) {
    case AccessGrant::Who::Owner: return sec.owner == 0;
    case AccessGrant::Who::User:
    case AccessGrant::Who::OwningGroup:
    case AccessGrant::Who::Group: return g.id == 0;
    case AccessGrant::Who::Others: return false;
  }
  return false;
}

// One grant of somebody untrusted, judged by the strictness of the check.
bool untrusted_grant_ok(const AccessGrant &g, const platform::FileSecurity &sec, PathKind kind) {
  // Private admits no other holder, not even an inherit-only entry.
  if (kind == PathKind::Private) return false;
  if (g.inherit_only || !g.write) return true;
  // Writing to a folder means creating, deleting and renaming its entries. A
  // sticky folder lets others remove or rename only their own entries, so
  // an ancestor may be one (as /tmp is).
  return kind == PathKind::Ancestor && sec.directory && sec.sticky;
}

bool no_links(const std::string &path) {
  // An embedded NUL would cut the path the system sees.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return false;
  // The prefix ending at each slash is a folder on the way, and the pass with i equal to the size
  // tests the whole path: /a/b tests /a, then /a/b.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    switch (platform::entry_state(path.substr(0, i))) {
      case platform::EntryState::Other: break;
      // Only the last component may be absent; a missing folder in between fails.
      case platform::EntryState::Missing: return i == path.size();
      case platform::EntryState::Link:
      case platform::EntryState::Error: return false;
    }
  }
  return true;
}

bool check(const std::string &path, PathKind kind) {
  if (!no_links(path)) return false;
  platform::FileSecurity sec;
  if (!platform::read_file_security(path, &sec)) return false;
  if (sec.owner != 0) return false;
  for (const auto &g : sec.grants) {
    if (!g.read && !g.write && !g.execute) continue;  // grants nothing
    if (trusted_grantee(g, sec)) continue;
    if (!untrusted_grant_ok(g, sec, kind)) return false;
  }
  return true;
}

}  // namespace

bool no_reparse_components(const std::u16string &path) { return no_links(to_utf8(path)); }

bool check_path(const std::u16string &path, PathKind kind) { return check(to_utf8(path), kind); }

bool protected_path(const std::u16string &path, bool strict) {
  return check_path(path, strict ? PathKind::Private : PathKind::ReadOnly);
}

bool protected_ancestors(const std::u16string &wide) {
  const std::string path = to_utf8(wide);
  if (!no_links(path)) return false;
  // The root has no folders above it.
  if (path.size() < 2) return true;
  if (!check("/", PathKind::Ancestor)) return false;
  for (size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/' && !check(path.substr(0, i), PathKind::Ancestor)) return false;
  return true;
}

bool create_private_directory(const std::u16string &wide) {
  const std::string path = to_utf8(wide);
  if (!no_links(path)) return false;
  // An existing folder is accepted here and then has to pass the Private check as it stands.
  if (platform::make_private_dir(path) == platform::MakeDir::Failed) return false;
  return check(path, PathKind::Private);
}

bool system_process(pid_t process, unsigned long *session) {
  platform::ProcessIdentity id;
  if (!platform::read_process_identity(process, &id)) return false;
  // Both the real and the effective user must be root.
  if (id.real_uid != 0 || id.effective_uid != 0) return false;
  if (session) *session = id.session;
  return true;
}

bool elevated_admin_process(pid_t process) {
  platform::ProcessIdentity id;
  return platform::read_process_identity(process, &id) && id.effective_uid == 0;
}

bool enable_privilege(const char16_t *privilege) {
  return privilege && platform::enable_capability(to_utf8(privilege).c_str());
}

}  // namespace host_service
