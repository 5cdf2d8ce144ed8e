/*
 * Tests the host service's path, process and privilege checks against real files, processes and
 * capabilities. Path tests create entries in a private /tmp folder, give them owners, modes and
 * POSIX ACLs from a table, then compare check_path and protected_path with the expected verdict
 * for each PathKind; other tests cover symbolic links, missing components, ancestors and
 * create_private_directory. Process tests fork children that switch user ids and wait until
 * released, so the checks see a live pid. Privilege tests run in forked children so capability
 * changes stay out of the test process. Tests marked REQUIRE_ROOT skip unless run as root.
 */
#include "system/security_checks.h"
#include "system/text.h"

#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace host_service;
using namespace std::string_literals;

namespace {

// Used both as an owner through chown and as the named user in the ACL texts, which spell it as
// 65534.
constexpr uid_t kNobody = 65534;

// Converts a UTF-8 path to the char16_t form the checks take.
std::u16string U(const std::string &s) { return to_wide(s); }
// Owning group other than root's, used for the group cases in the table.
constexpr gid_t kNoGroup = 65534;

// A private scratch folder under /tmp, removed with everything in it.
class Scratch {
 public:
  // mkdtemp replaces the X's in place and creates the folder; on failure path_ stays empty, which
  // each test asserts against.
  Scratch() {
    char tmpl[] = "/tmp/zz-sec-XXXXXX";
    char *made = mkdtemp(tmpl);
    if (made) path_ = made;
  }
  // remove_all deletes the tree recursively; it is skipped when creation failed, so it is never
  // handed an empty path.
  ~Scratch() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string &path() const { return path_; }
  // Joins a name under the folder, for example dir / "real/file".
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Creates or truncates a one-byte file owned by whoever runs the test.
void make_file(const std::string &path) { std::ofstream(path) << "x"; }

// Parses an ACL from its text form and applies it as an access or default ACL; the parsed ACL is
// freed whether or not applying it succeeded.
bool set_acl(const std::string &path, acl_type_t type, const char *text) {
  acl_t acl = acl_from_text(text);
  if (!acl) return false;
  int rc = acl_set_file(path.c_str(), type, acl);
  acl_free(acl);
  return rc == 0;
}

// lstat reports the entry itself, not a link's target; masking with 07777 keeps the permission
// bits plus set-user-id, set-group-id and sticky.
mode_t mode_of(const std::string &path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// GTEST_SKIP returns from the test body, so nothing after the macro runs without root.
#define REQUIRE_ROOT()                                              \
  if (geteuid() != 0) {                                             \
    GTEST_SKIP() << "needs root to give fixtures other owners";     \
  }

// One table row: the entry to build, then the expected verdicts of check_path for Private,
// ReadOnly and Ancestor.
struct Fixture {
  const char *what;
  bool directory;
  uid_t owner;
  gid_t group;
  mode_t mode;
  const char *access_acl;   // replaces the mode's permission bits when set
  const char *default_acl;  // folders only
  // is_private is also the expected result of protected_path(..., true), and read_only that of
  // protected_path(..., false).
  bool is_private, read_only, ancestor;
};

// Who may do what to one file or folder, and the verdict of each check.
const Fixture kFixtures[] = {
    {"root file 0600", false, 0, 0, 0600, nullptr, nullptr, true, true, true},
    {"root file, others may read", false, 0, 0, 0644, nullptr, nullptr, false, true, true},
    {"root file, root group may read", false, 0, 0, 0640, nullptr, nullptr, true, true, true},
    {"root file, root group may write", false, 0, 0, 0660, nullptr, nullptr, true, true, true},
    {"root file, other group may read", false, 0, kNoGroup, 0640, nullptr, nullptr, false, true, true},
    {"root file, other group may write", false, 0, kNoGroup, 0660, nullptr, nullptr, false, false, false},
    {"root file, everybody may write", false, 0, 0, 0666, nullptr, nullptr, false, false, false},
    {"root file, sticky, everybody may write", false, 0, 0, 01666, nullptr, nullptr, false, false, false},
    {"file owned by nobody", false, kNobody, 0, 0600, nullptr, nullptr, false, false, false},
    {"folder owned by nobody", true, kNobody, 0, 0700, nullptr, nullptr, false, false, false},
    {"root folder 0700", true, 0, 0, 0700, nullptr, nullptr, true, true, true},
    {"root folder 0755", true, 0, 0, 0755, nullptr, nullptr, false, true, true},
    {"root folder, everybody may write", true, 0, 0, 0777, nullptr, nullptr, false, false, false},
    {"root folder, sticky, everybody may write", true, 0, 0, 01777, nullptr, nullptr, false, false, true},
    {"root folder, sticky, other group may write", true, 0, kNoGroup, 01730, nullptr, nullptr, false, false, true},
    {"root folder, other group may write", true, 0, kNoGroup, 0770, nullptr, nullptr, false, false, false},
    {"ACL: nobody may read", false, 0, 0, 0600, "u::rw-,u:65534:r--,g::---,m::r--,o::---", nullptr, false, true, true},
    {"ACL: nobody may write", false, 0, 0, 0600, "u::rw-,u:65534:rw-,g::---,m::rw-,o::---", nullptr, false, false, false},
    {"ACL: nobody's write cut by the mask", false, 0, 0, 0600, "u::rw-,u:65534:rw-,g::---,m::r--,o::---", nullptr, false, true, true},
    {"ACL: nobody given no rights", false, 0, 0, 0600, "u::rw-,u:65534:---,g::---,m::---,o::---", nullptr, true, true, true},
    {"ACL: named root user and group", false, 0, 0, 0600, "u::rw-,u:0:rw-,g::---,g:0:rw-,m::rw-,o::---", nullptr, true, true, true},
    {"ACL: other group may write", false, 0, 0, 0600, "u::rw-,g::---,g:65534:rw-,m::rw-,o::---", nullptr, false, false, false},
    {"ACL: nobody may add to a folder", true, 0, 0, 0755, "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x", nullptr, false, false, false},
    {"ACL: nobody may add to a sticky folder", true, 0, 0, 01755, "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x", nullptr, false, false, true},
    {"default ACL passes rights to nobody", true, 0, 0, 0700, nullptr, "u::rwx,u:65534:rwx,g::---,m::rwx,o::---", false, true, true},
    {"default ACL for root only", true, 0, 0, 0700, nullptr, "u::rwx,g::---,o::---", true, true, true},
};

// Builds each row as its own entry and compares all five checks with the row's verdicts.
TEST(HostServicePathChecks, OwnerModeAclTable) {
  REQUIRE_ROOT();
  Scratch dir;
  ASSERT_FALSE(dir.path().empty());
  int n = 0;
  for (const auto &f : kFixtures) {
    SCOPED_TRACE(f.what);
    // Names the entries f0, f1, ... in table order.
    std::string p = dir / std::string("f").append(std::to_string(n++));
    if (f.directory) {
      ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
    } else {
      make_file(p);
    }
    // Giving an entry another owner needs root, hence REQUIRE_ROOT.
    ASSERT_EQ(chown(p.c_str(), f.owner, f.group), 0);
    // The mode is set before any ACL, since chmod on an entry that has an access ACL rewrites its
    // mask entry and would change the rights the row describes.
    ASSERT_EQ(chmod(p.c_str(), f.mode), 0);
    if (f.access_acl) {
      ASSERT_TRUE(set_acl(p, ACL_TYPE_ACCESS, f.access_acl)) << "file system without ACLs?";
    }
    if (f.default_acl) {
      ASSERT_TRUE(set_acl(p, ACL_TYPE_DEFAULT, f.default_acl));
    }
    EXPECT_EQ(mode_of(p) & 07000, f.mode & 07000);  // an ACL keeps the sticky bit

    EXPECT_EQ(check_path(U(p), PathKind::Private), f.is_private);
    EXPECT_EQ(check_path(U(p), PathKind::ReadOnly), f.read_only);
    EXPECT_EQ(check_path(U(p), PathKind::Ancestor), f.ancestor);
    EXPECT_EQ(protected_path(U(p), true), f.is_private);
    EXPECT_EQ(protected_path(U(p), false), f.read_only);
  }
}

// A symbolic link anywhere on the path fails every check, whatever it points at.
TEST(HostServicePathChecks, LinksAndMissingComponents) {
  // Needs no root: entries owned by an unprivileged user fail the checks, so the expected check
  // result is true only when running as root.
  Scratch dir;
  ASSERT_FALSE(dir.path().empty());
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0700), 0);
  make_file(dir / "real/file");
  ASSERT_EQ(chmod((dir / "real/file").c_str(), 0600), 0);
  // Relative targets resolve inside the scratch folder: link points to a folder, filelink to a
  // file, and dangling to nothing.
  ASSERT_EQ(symlink("real", (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink("real/file", (dir / "filelink").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);

  struct Case {
    std::string path;
    bool no_links;
    bool checks;  // the file itself would pass every check when run as root
  } cases[] = {
      {dir / "real/file", true, geteuid() == 0},
      {dir / "real", true, geteuid() == 0},
      {dir / "link/file", false, false},
      {dir / "link", false, false},
      {dir / "filelink", false, false},
      {dir / "dangling", false, false},
      {dir / "dangling/new", false, false},
      {dir / "link/new", false, false},
      {dir / "real/new", true, false},            // the last component may be missing
      {dir / "missing/new", false, false},        // a folder on the way may not
      {dir / "real/file/below", false, false},    // a file is no folder
      {dir / "real/file" + "/", false, false},  // a trailing slash makes it a folder
      {"relative/path", false, false},
      {"", false, false},
  };
  // no_reparse_components looks only for links and bad components; the three PathKind checks must
  // all agree with checks.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(no_reparse_components(U(c.path)), c.no_links);
    for (PathKind k : {PathKind::Private, PathKind::ReadOnly, PathKind::Ancestor})
      EXPECT_EQ(check_path(U(c.path), k), c.checks);
  }
  // The root folder has no components that could be links.
  EXPECT_TRUE(no_reparse_components(U("/")));

  // Names beyond ASCII reach the file system as UTF-8; a NUL never cuts a path short.
  ASSERT_EQ(symlink("real", (dir / "l\u00efnk").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "r\u00e9al").c_str(), 0700), 0);
  // The non-ASCII link is still found, so the name must reach the file system in the same UTF-8
  // bytes symlink created.
  EXPECT_FALSE(no_reparse_components(U(dir.path()) + u"/l\u00efnk/file"s));
  EXPECT_TRUE(no_reparse_components(U(dir.path()) + u"/r\u00e9al/new"s));
  // real/file alone passes the link check; with a NUL and a path through link appended, the whole
  // string must be judged, so the result becomes false.
  std::u16string cut = U(dir / "real/file");
  cut += u'\0';
  cut += u"/../../link/file";
  EXPECT_FALSE(no_reparse_components(cut));
  EXPECT_FALSE(check_path(cut, PathKind::ReadOnly));
}

// Only the folders above a path are judged: links or non-root owners above it fail, and a folder
// everyone may write passes only when it is sticky.
TEST(HostServicePathChecks, Ancestors) {
  REQUIRE_ROOT();
  struct stat tmp {};
  // Skips unless /tmp is a root-owned folder that is not writable by others without the sticky
  // bit, and / passes as an ancestor. For example, 01777 & 01002 is 01002 and is accepted, while
  // 0777 gives 02 and is skipped.
  if (lstat("/tmp", &tmp) != 0 || !S_ISDIR(tmp.st_mode) || tmp.st_uid != 0 || (tmp.st_mode & 01002) == 02 ||
      !check_path(U("/"), PathKind::Ancestor))
    GTEST_SKIP() << "/tmp or / is not a trustworthy ancestor here";
  Scratch dir;
  ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "a/b").c_str(), 0755), 0);
  ASSERT_EQ(symlink("a", (dir / "link").c_str()), 0);

  EXPECT_TRUE(protected_ancestors(U(dir / "a/b/file")));
  EXPECT_TRUE(protected_ancestors(U(dir / "a/b/missing")));
  EXPECT_TRUE(protected_ancestors(U("/")));
  EXPECT_TRUE(protected_ancestors(U("/tmp")));
  EXPECT_FALSE(protected_ancestors(U(dir / "link/b/file")));
  EXPECT_FALSE(protected_ancestors(U("relative/file")));

  // The path itself is not judged, only what lies above it.
  ASSERT_EQ(chmod((dir / "a/b").c_str(), 0777), 0);
  // a/b, open to everyone, is the path itself here and is not judged.
  EXPECT_TRUE(protected_ancestors(U(dir / "a/b")));
  // As the parent of file, the open a/b now fails.
  EXPECT_FALSE(protected_ancestors(U(dir / "a/b/file")));
  ASSERT_EQ(chmod((dir / "a/b").c_str(), 01777), 0);
  // With the sticky bit added it passes, matching the sticky folder rows of the table.
  EXPECT_TRUE(protected_ancestors(U(dir / "a/b/file")));
  ASSERT_EQ(chown((dir / "a").c_str(), kNobody, 0), 0);
  // An ancestor owned by kNobody fails even though its mode is unchanged.
  EXPECT_FALSE(protected_ancestors(U(dir / "a/b/file")));
}

// create_private_directory makes a 0700 folder or accepts an existing private one, and refuses
// anything open, reached through a link, with a missing parent or relative, leaving it as it was.
TEST(HostServicePrivateDirectory, CreatesAndNeverChanges) {
  REQUIRE_ROOT();
  Scratch dir;
  // A parent whose default ACL would hand every new entry to nobody.
  ASSERT_EQ(mkdir((dir / "parent").c_str(), 0755), 0);
  // Default ACL on the parent that would grant kNobody rwx on every new entry.
  ASSERT_TRUE(set_acl(dir / "parent", ACL_TYPE_DEFAULT, "u::rwx,u:65534:rwx,g::rwx,m::rwx,o::rwx"));
  // umask 0277 alone would leave a new folder at most 0500; getting exactly 0700 and a private
  // verdict shows the function sets the rights itself rather than keeping what the umask or the
  // inherited ACL gave.
  mode_t old_mask = umask(0277);
  bool made = create_private_directory(U(dir / "parent/store"));
  umask(old_mask);
  ASSERT_TRUE(made);
  EXPECT_EQ(mode_of(dir / "parent/store"), 0700u);
  EXPECT_TRUE(check_path(U(dir / "parent/store"), PathKind::Private));
  EXPECT_TRUE(create_private_directory(U(dir / "parent/store")));  // already private

  // Granting Users-style read access: no longer private, still read-only.
  ASSERT_TRUE(set_acl(dir / "parent/store", ACL_TYPE_ACCESS, "u::rwx,u:65534:r-x,g::---,m::r-x,o::---"));
  EXPECT_FALSE(check_path(U(dir / "parent/store"), PathKind::Private));
  EXPECT_TRUE(check_path(U(dir / "parent/store"), PathKind::ReadOnly));
  // An existing folder that is no longer private is refused, not tightened.
  EXPECT_FALSE(create_private_directory(U(dir / "parent/store")));

  // An existing open folder is refused and left as it was.
  ASSERT_EQ(mkdir((dir / "open").c_str(), 0755), 0);
  EXPECT_FALSE(create_private_directory(U(dir / "open")));
  EXPECT_EQ(mode_of(dir / "open"), 0755u);

  ASSERT_EQ(symlink("parent", (dir / "link").c_str()), 0);
  // A path through a link is refused, and nothing is created at the link's target.
  EXPECT_FALSE(create_private_directory(U(dir / "link/other")));
  EXPECT_FALSE(std::filesystem::exists(dir / "parent/other"));
  EXPECT_FALSE(create_private_directory(U(dir / "missing/store")));
  EXPECT_FALSE(create_private_directory(U("relative")));
}

// Runs body in a child process and returns its exit status (or -1).
template <class Body>
int in_child(Body body) {
  // The child leaves through _exit with the body's result, so it runs no atexit handlers or gtest
  // teardown; -1 covers a failed fork, a failed wait or a child that did not exit normally.
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A child that switches to the given ids and waits until the pipe closes.
class ChildAs {
 public:
  // Uses two pipes: ready carries one byte telling whether setresuid worked, and hold keeps the
  // child waiting until the destructor closes its write end. setresuid sets the saved id equal to
  // the effective one.
  ChildAs(uid_t real, uid_t effective) {
    int ready[2], hold[2];
    // If a pipe cannot be made, pid_ stays -1 and ok_ false.
    if (pipe(ready) != 0 || pipe(hold) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The child closes the ends it does not use; if it kept hold's write end open, its own read
      // would never see end of file and it would never exit.
      close(ready[0]);
      close(hold[1]);
      char c = setresuid(real, effective, effective) == 0 ? 'y' : 'n';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      while (read(hold[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    // The parent closes its copies of the child's ends, so its read on ready returns 0 instead of
    // blocking if the child dies without writing.
    close(ready[1]);
    close(hold[0]);
    hold_ = hold[1];
    char c = 0;
    // ok only if the fork worked and the child reported a successful switch.
    ok_ = pid_ > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
    close(ready[0]);
  }
  // Closing hold_ ends the child's read loop; waitpid then reaps it.
  ~ChildAs() {
    if (hold_ >= 0) close(hold_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool ok_ = false;
};

TEST(HostServiceProcess, Identity) {
  REQUIRE_ROOT();
  // Starts at an arbitrary value so the check below shows it was overwritten with the session id
  // from getsid.
  unsigned long session = 12345;
  EXPECT_TRUE(system_process(getpid(), &session));
  EXPECT_EQ(session, static_cast<unsigned long>(getsid(0)));
  EXPECT_TRUE(system_process(getpid(), nullptr));
  EXPECT_TRUE(elevated_admin_process(getpid()));

  // Real and effective uids for each child: a root effective id alone makes a process elevated,
  // while a root real id with a non-root effective id makes it neither.
  struct Case {
    const char *what;
    uid_t real, effective;
    bool system, elevated;
  } cases[] = {
      {"root", 0, 0, true, true},
      {"nobody", kNobody, kNobody, false, false},
      {"set-user-id root", kNobody, 0, false, true},
      {"root acting as nobody", 0, kNobody, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ChildAs child(c.real, c.effective);
    ASSERT_TRUE(child.ok());
    // Sentinel: a failed system_process must leave it unchanged.
    unsigned long s = 999;
    EXPECT_EQ(system_process(child.pid(), &s), c.system);
    if (!c.system) {
      EXPECT_EQ(s, 999u);  // untouched on failure
    }
    EXPECT_EQ(elevated_admin_process(child.pid()), c.elevated);
  }

  // Forked, exited and reaped, so this pid no longer names a live child of the test; both checks
  // must refuse it, as they must pid 0 and -1.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  EXPECT_FALSE(system_process(gone, &session));
  EXPECT_FALSE(elevated_admin_process(gone));
  EXPECT_FALSE(system_process(0, &session));
  EXPECT_FALSE(system_process(-1, &session));
}

// Reads this process's capability sets and reports whether cap is in the effective set.
bool effective_has(cap_value_t cap) {
  cap_t caps = cap_get_proc();
  cap_flag_value_t v = CAP_CLEAR;
  cap_get_flag(caps, cap, CAP_EFFECTIVE, &v);
  cap_free(caps);
  return v == CAP_SET;
}

// Sets one flag of one capability and applies the result to the calling process; false if either
// step fails.
bool set_cap(cap_value_t cap, cap_flag_t flag, cap_flag_value_t value) {
  cap_t caps = cap_get_proc();
  bool ok = cap_set_flag(caps, flag, 1, &cap, value) == 0 && cap_set_proc(caps) == 0;
  cap_free(caps);
  return ok;
}

// enable_privilege refuses unknown, empty and null names, raises a capability that is permitted
// but not effective, and cannot raise one that has left the permitted set.
TEST(HostServicePrivilege, EnablesOnlyWhatIsHeld) {
  EXPECT_FALSE(enable_privilege(u"cap_no_such_thing"));
  EXPECT_FALSE(enable_privilege(u""));
  EXPECT_FALSE(enable_privilege(nullptr));

  // The test process keeps its own set; each case runs in a child.
  int held = in_child([] {
    cap_t caps = cap_get_proc();
    cap_flag_value_t permitted = CAP_CLEAR;
    cap_get_flag(caps, CAP_NET_ADMIN, CAP_PERMITTED, &permitted);
    cap_free(caps);
    // Exit code 2 means the capability is not permitted here, so the result is not checked below.
    if (permitted != CAP_SET) return 2;  // nothing to raise here
    // The effective flag is cleared first, so success below shows enable_privilege really raised
    // it.
    if (!set_cap(CAP_NET_ADMIN, CAP_EFFECTIVE, CAP_CLEAR) || effective_has(CAP_NET_ADMIN)) return 3;
    if (!enable_privilege(u"cap_net_admin")) return 4;
    return effective_has(CAP_NET_ADMIN) ? 0 : 5;
  });
  if (held != 2) {
    EXPECT_EQ(held, 0);
  }

  int lacking = in_child([] {
    // Drop the capability from the permitted set; it can never come back.
    if (!set_cap(CAP_NET_RAW, CAP_EFFECTIVE, CAP_CLEAR) || !set_cap(CAP_NET_RAW, CAP_PERMITTED, CAP_CLEAR))
      return 3;
    // Exit code 4 if it claims success anyway, and 5 if the capability is effective despite the
    // refusal.
    if (enable_privilege(u"cap_net_raw")) return 4;
    return effective_has(CAP_NET_RAW) ? 5 : 0;
  });
  EXPECT_EQ(lacking, 0);
}

}  // namespace
