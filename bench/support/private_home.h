// A home folder of the benchmark's own, so nothing of the user's is read.
#pragma once

#include <string>

namespace zz_bench {

// Points HOME and the XDG config and state folders at a fresh temporary
// folder, and makes any name lookup fail, so the relay names of a fresh home
// are never looked up. The folder is removed again on destruction.
class PrivateHome {
 public:
  // tag names the folder: /tmp/zz-<tag>-XXXXXX.
  explicit PrivateHome(const char *tag);
  ~PrivateHome();
  PrivateHome(const PrivateHome &) = delete;
  PrivateHome &operator=(const PrivateHome &) = delete;

  // False when the folder could not be made (the environment is then untouched).
  bool ok() const { return !dir_.empty(); }

 private:
  std::string dir_;
};

}  // namespace zz_bench
