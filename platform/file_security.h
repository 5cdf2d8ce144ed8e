// What the file-security checks need to know about a file, a process and this
// process's privileges: owner, mode bits and POSIX ACL entries, the identity a
// process runs under, and capabilities.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

enum class EntryState {
  Missing,  // the name, or a folder on its way, does not exist
  Link,     // the name itself is a symbolic link
  Other,    // anything else that exists
  Error,    // it cannot be told
};
// Looks at the name itself (lstat), never through a final symbolic link.
EntryState entry_state(const std::string &path);

// One grant of an access list. Permission bits are the effective ones (the ACL
// mask applied where it limits the entry). Entries of a folder's default ACL
// grant nothing on the folder itself; they only pass on to new entries.
struct AccessGrant {
  enum class Who { Owner, User, OwningGroup, Group, Others };
  Who who = Who::Others;
  uint32_t id = 0;  // uid or gid (the owner's or owning group's for those kinds)
  bool read = false, write = false, execute = false;
  bool inherit_only = false;
};

struct FileSecurity {
  uint32_t owner = 0;
  uint32_t group = 0;
  bool directory = false;
  bool sticky = false;
  std::vector<AccessGrant> grants;  // access ACL (or mode bits), then a folder's default ACL
};

// Reads owner, type, sticky bit and access list of the name itself (a final
// symbolic link is read as the link). False on any failure.
bool read_file_security(const std::string &path, FileSecurity *out);

enum class MakeDir { Created, Exists, Failed };
// Creates one folder with mode 0700 whatever the umask, and with no access or
// default ACL entries inherited from its parent. An existing entry is left alone.
MakeDir make_private_dir(const std::string &path);

// The user a process runs as and its session. False when the process cannot be read.
struct ProcessIdentity {
  uint32_t real_uid = 0;
  uint32_t effective_uid = 0;
  uint32_t session = 0;
};
bool read_process_identity(pid_t pid, ProcessIdentity *out);

// Raises a capability (by its name, such as "cap_net_admin") in this process's
// effective set. False for an unknown name, and for one the process does not
// hold in its permitted set.
bool enable_capability(const char *name);

}  // namespace platform
