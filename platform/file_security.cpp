/*
 * Reads who may access a file, creates private folders, and reads a process's identity and this
 * process's capabilities, using POSIX ACLs, /proc and libcap. read_file_security opens the name
 * once without following a final link and answers every question through that descriptor: fstat
 * for owner and type, then the ACLs through its /proc/self/fd path. append_acl turns each ACL into
 * AccessGrant entries with the mask already applied, and grants_from_mode stands in where ACLs are
 * unsupported or the entry is neither a file nor a folder. Fd and AclHandle release their resource
 * on every return path.
 */
#include "platform/file_security.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

// Errors meaning the filesystem or kernel has no ACLs; callers then fall back to mode bits or skip
// the ACL step instead of failing.
bool no_acl_support(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

// Closes a descriptor on every path.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

struct AclHandle {
  acl_t acl;
  ~AclHandle() {
    if (acl) acl_free(acl);
  }
};

// ACL calls made on this path reach the file already open on fd rather than resolving the original
// name again.
std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Exactly three grants, owner, owning group and others in that order, none of them inherit-only.
void grants_from_mode(const struct stat &st, std::vector<AccessGrant> *out) {
  using W = AccessGrant::Who;
  mode_t m = st.st_mode;
  out->push_back({W::Owner, uint32_t(st.st_uid), bool(m & S_IRUSR), bool(m & S_IWUSR), bool(m & S_IXUSR), false});
  out->push_back({W::OwningGroup, uint32_t(st.st_gid), bool(m & S_IRGRP), bool(m & S_IWGRP), bool(m & S_IXGRP), false});
  out->push_back({W::Others, 0, bool(m & S_IROTH), bool(m & S_IWOTH), bool(m & S_IXOTH), false});
}

// Appends the entries of one ACL. The mask entry limits named users, the
// owning group and named groups, as the kernel applies it.
bool append_acl(acl_t acl, const struct stat &st, bool inherit_only, std::vector<AccessGrant> *out) {
  using W = AccessGrant::Who;
  // First pass finds the mask; without one, the all-true defaults leave every entry unchanged.
  bool have_mask = false, mask_r = true, mask_w = true, mask_x = true;
  acl_entry_t e;
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &e) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t ps;
    if (acl_get_tag_type(e, &tag) != 0) return false;
    if (tag != ACL_MASK) continue;
    if (acl_get_permset(e, &ps) != 0) return false;
    have_mask = true;
    mask_r = acl_get_perm(ps, ACL_READ) == 1;
    mask_w = acl_get_perm(ps, ACL_WRITE) == 1;
    mask_x = acl_get_perm(ps, ACL_EXECUTE) == 1;
  }
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &e) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t ps;
    if (acl_get_tag_type(e, &tag) != 0 || acl_get_permset(e, &ps) != 0) return false;
    AccessGrant g;
    g.inherit_only = inherit_only;
    bool masked = false;
    // Owner and others are never limited by the mask; the owning group, named users and named
    // groups are.
    switch (tag) {
      case ACL_USER_OBJ: g.who = W::Owner, g.id = uint32_t(st.st_uid); break;
      case ACL_GROUP_OBJ: g.who = W::OwningGroup, g.id = uint32_t(st.st_gid), masked = true; break;
      case ACL_OTHER: g.who = W::Others; break;
      case ACL_USER:
      case ACL_GROUP: {
        void *q = acl_get_qualifier(e);
        // The qualifier is allocated by libacl and freed below once its id is copied.
        if (!q) return false;
        g.who = tag == ACL_USER ? W::User : W::Group;
        g.id = tag == ACL_USER ? uint32_t(*static_cast<uid_t *>(q)) : uint32_t(*static_cast<gid_t *>(q));
        acl_free(q);
        masked = true;
        break;
      }
      case ACL_MASK: continue;
      default: return false;  // an entry this code does not know grants unknown rights
    }
    g.read = acl_get_perm(ps, ACL_READ) == 1;
    g.write = acl_get_perm(ps, ACL_WRITE) == 1;
    g.execute = acl_get_perm(ps, ACL_EXECUTE) == 1;
    // Example: a named user with rwx under a mask of r-- ends up with read only.
    if (masked && have_mask) g.read &= mask_r, g.write &= mask_w, g.execute &= mask_x;
    out->push_back(g);
  }
  return true;
}

}  // namespace

EntryState entry_state(const std::string &path) {
  struct stat st;
  // Any existing entry that is not a link, a folder or device included, is Other.
  if (lstat(path.c_str(), &st) == 0) return S_ISLNK(st.st_mode) ? EntryState::Link : EntryState::Other;
  // ENOENT also covers a missing folder on the way; ENOTDIR and every other error map to Error.
  return errno == ENOENT ? EntryState::Missing : EntryState::Error;
}

bool read_file_security(const std::string &path, FileSecurity *out) {
  if (!out) return false;
  // One descriptor for every read, so all facts describe the same file.
  Fd fd{open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
  if (fd.fd < 0) return false;
  struct stat st;
  if (fstat(fd.fd, &st) != 0) return false;
  FileSecurity sec;
  sec.owner = uint32_t(st.st_uid);
  sec.group = uint32_t(st.st_gid);
  sec.directory = S_ISDIR(st.st_mode);
  sec.sticky = (st.st_mode & S_ISVTX) != 0;
  // A final symbolic link, opened as itself through O_PATH with O_NOFOLLOW, and other special
  // entries get mode-bit grants only; no ACL is read for them.
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    grants_from_mode(st, &sec.grants);
    *out = std::move(sec);
    return true;
  }
  std::string via = fd_path(fd.fd);
  AclHandle access{acl_get_file(via.c_str(), ACL_TYPE_ACCESS)};
  // A null ACL with an unsupported-ACL error falls back to mode bits; any other error fails the
  // whole read.
  if (!access.acl) {
    if (!no_acl_support(errno)) return false;
    grants_from_mode(st, &sec.grants);
  } else if (!append_acl(access.acl, st, false, &sec.grants)) {
    return false;
  }
  // Only folders have a default ACL; its entries follow the access entries with inherit_only set.
  if (sec.directory) {
    AclHandle def{acl_get_file(via.c_str(), ACL_TYPE_DEFAULT)};
    if (!def.acl) {
      if (!no_acl_support(errno)) return false;
    } else if (!append_acl(def.acl, st, true, &sec.grants)) {
      return false;
    }
  }
  *out = std::move(sec);
  return true;
}

MakeDir make_private_dir(const std::string &path) {
  // An existing name, whatever it is, reports Exists without being opened or changed.
  if (mkdir(path.c_str(), 0700) != 0) return errno == EEXIST ? MakeDir::Exists : MakeDir::Failed;
  // The umask may have taken bits away and the parent's default ACL may have
  // added grantees; set both straight on the new folder itself.
  Fd fd{open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  // O_NOFOLLOW and O_DIRECTORY make the following calls act only on a folder at that name, never
  // through a link.
  if (fd.fd < 0 || fchmod(fd.fd, 0700) != 0) return MakeDir::Failed;
  // An ACL built from mode 0700 holds only owner, group and other entries, so setting it drops
  // named entries inherited from the parent's default ACL.
  AclHandle minimal{acl_from_mode(0700)};
  if (!minimal.acl) return MakeDir::Failed;
  if (acl_set_fd(fd.fd, minimal.acl) != 0 && !no_acl_support(errno)) return MakeDir::Failed;
  // Removing the inherited default ACL keeps entries later created inside from picking up the
  // parent's grantees.
  if (acl_delete_def_file(fd_path(fd.fd).c_str()) != 0 && !no_acl_support(errno)) return MakeDir::Failed;
  return MakeDir::Created;
}

bool read_process_identity(pid_t pid, ProcessIdentity *out) {
  if (!out || pid <= 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return false;
  bool found = false;
  ProcessIdentity id;
  for (std::string line; std::getline(in, line);) {
    // Only the line starting with Uid: is used; its first two numbers are the real and effective
    // uid, the rest are ignored.
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (!(fields >> real >> effective)) return false;
    id.real_uid = uint32_t(real);
    id.effective_uid = uint32_t(effective);
    found = true;
    break;
  }
  if (!found) return false;
  // getsid fails, for example, once the process no longer exists, and the read then gives false.
  pid_t sid = getsid(pid);
  if (sid < 0) return false;
  id.session = uint32_t(sid);
  *out = id;
  return true;
}

bool enable_capability(const char *name) {
  cap_value_t value;
  if (!name || cap_from_name(name, &value) != 0) return false;
  cap_t caps = cap_get_proc();
  if (!caps) return false;
  cap_flag_value_t permitted = CAP_CLEAR;
  // The capability is only copied from permitted to effective; cap_set_proc applies the change,
  // and caps is freed whatever the outcome.
  bool ok = cap_get_flag(caps, value, CAP_PERMITTED, &permitted) == 0 && permitted == CAP_SET &&
            cap_set_flag(caps, CAP_EFFECTIVE, 1, &value, CAP_SET) == 0 && cap_set_proc(caps) == 0;
  cap_free(caps);
  return ok;
}

}  // namespace platform
