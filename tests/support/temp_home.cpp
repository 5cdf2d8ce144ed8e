/*
 * Points HOME, XDG_CONFIG_HOME and XDG_STATE_HOME into a folder made by mkdtemp for one object's
 * life, and saves each old value, or a marker when it was unset, so that the destructor can put
 * them back before it deletes the folder. Free helpers read, write and inspect whole files and
 * swallow errors: a missing file reads as empty, mode_of gives 0, and remove_tree ignores
 * failures.
 */
#include "support/temp_home.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "system/log/client_log.h"

namespace zz_test {
namespace {
const char *kVars[] = {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"};
// Saved for a variable that was unset; the destructor compares by content and unsets that variable
// instead of setting it.
constexpr const char *kUnset = "\x01";
}  // namespace

TempHome::TempHome() {
  // mkdtemp rewrites the six X's in place, so the template must be a writable array.
  char templ[] = "/tmp/zz-home-XXXXXX";
  root_ = ::mkdtemp(templ);
  // Saved before the setenv calls below overwrite them.
  for (const char *v : kVars) {
    const char *old = std::getenv(v);
    saved_.emplace_back(v, old ? old : kUnset);
  }
  ::setenv("HOME", root_.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
  // client.log is opened once per process: without this the log of an earlier
  // test's home (or the real one) would take this home's lines.
  client_log_reset_for_tests();
}

TempHome::~TempHome() {
  // The log is reset before remove_tree, so no open log file is left inside the deleted folder.
  client_log_reset_for_tests();  // the log file goes with the folder
  for (auto &[name, value] : saved_) {
    if (value == kUnset) ::unsetenv(name.c_str());
    else ::setenv(name.c_str(), value.c_str(), 1);
  }
  remove_tree(root_);
}

std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_all(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

mode_t mode_of(const std::string &path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // lstat reports a symlink's own mode; the mask keeps the permission, setuid, setgid and sticky
  // bits and drops the file-type bits.
  return st.st_mode & 07777;
}

bool exists(const std::string &path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

void remove_tree(const std::string &path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

bool tree_contains(const std::string &root, const std::string &needle) {
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return false;
  for (const auto &e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file() && read_all(e.path().string()).find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace zz_test
