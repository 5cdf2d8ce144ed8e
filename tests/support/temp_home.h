// A fresh temporary folder standing in for the user's home: HOME and the XDG
// variables point into it for the life of the object, and so does client.log
// (closed on either side, so the next line opens it in the home then set).
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

namespace zz_test {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome &) = delete;
  TempHome &operator=(const TempHome &) = delete;

  const std::string &root() const { return root_; }
  std::string config_dir() const { return root_ + "/config/ZaviZuviru"; }
  std::string state_dir() const { return root_ + "/state/ZaviZuviru"; }

 private:
  std::string root_;
  std::vector<std::pair<std::string, std::string>> saved_;  // name, value ("\x01" when unset)
};

// Whole-file helpers for tests.
std::string read_all(const std::string &path);
void write_all(const std::string &path, const std::string &data);
mode_t mode_of(const std::string &path);
bool exists(const std::string &path);
void remove_tree(const std::string &path);
// True when a regular file anywhere under root holds needle (a secret that
// must never reach a file, say); false for a missing root.
bool tree_contains(const std::string &root, const std::string &needle);

}  // namespace zz_test
