/*
 * Works out where per-user and machine-wide files go, from the XDG variables, HOME, the password
 * database and fixed defaults. config_home and state_home go through under_home, which uses the
 * absolute XDG variable or else a path under home_dir. Two globals, changed only by the test
 * seams, redirect the machine paths and switch off the password lookup.
 */
#include "platform/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {
namespace {

// These are plain globals with no lock, so the seams must run before other threads read them.
std::string g_machine_root;        // empty: the default
std::string g_machine_id_file;     // empty: the default
bool g_ignore_password_db = false;

// XDG base variables count only when they hold an absolute path.
std::string absolute_env(const char *name) {
  const char *v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return {};
  return v;
}

std::string strip_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string under_home(const char *xdg_name, const char *relative) {
  std::string xdg = absolute_env(xdg_name);
  if (!xdg.empty()) return strip_trailing_slashes(xdg);
  std::string home = home_dir();
  if (home.empty()) return {};
  // A home of "/" gives "/.config" rather than "//.config".
  return (home == "/" ? std::string() : home) + "/" + relative;
}

}  // namespace

std::string home_dir() {
  std::string home = absolute_env("HOME");
  if (!home.empty()) return strip_trailing_slashes(home);
  if (g_ignore_password_db) return {};
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when there is no limit, so 16384 bytes is the fallback.
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  passwd pw{};
  passwd *found = nullptr;
  // The lookup uses the real uid, not the effective one.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  if (found->pw_dir == nullptr || found->pw_dir[0] != '/') return {};
  return strip_trailing_slashes(found->pw_dir);
}

std::string config_home() { return under_home("XDG_CONFIG_HOME", ".config"); }
std::string state_home() { return under_home("XDG_STATE_HOME", ".local/state"); }

std::string machine_root() {
  return g_machine_root.empty() ? std::string("/var/lib/") + kAppFolderName : g_machine_root;
}

std::string machine_id_file() { return g_machine_id_file.empty() ? "/etc/machine-id" : g_machine_id_file; }

void set_machine_paths_for_tests(const std::string &root, const std::string &id_file) {
  g_machine_root = root;
  g_machine_id_file = id_file;
}

void ignore_password_db_for_tests(bool ignore) { g_ignore_password_db = ignore; }

}  // namespace platform
