// A home folder of the benchmark's own: made, pointed at, removed.
#include "bench/support/private_home.h"

#include <stdlib.h>
#include <tesk.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace zz_bench {

namespace {

int resolve_nothing(void *, const char *, tesk_rv_endpoint *) { return -1; }

}  // namespace

PrivateHome::PrivateHome(const char *tag) {
  std::string templ = std::string("/tmp/zz-") + tag + "-XXXXXX";
  // mkdtemp rewrites the trailing XXXXXX in place, so the template is copied into a writable,
  // NUL-terminated buffer.
  std::vector<char> path(templ.begin(), templ.end());
  path.push_back('\0');
  // On failure dir_ stays empty, and neither the environment nor the name resolver is changed.
  if (!mkdtemp(path.data())) return;
  dir_ = path.data();
  setenv("HOME", dir_.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
  // The resolver has static storage, so the pointer handed over stays valid after the constructor
  // returns.
  static const tesk_name_resolver none{resolve_nothing, nullptr};
  tesk_set_name_resolver(&none);
}

PrivateHome::~PrivateHome() {
  if (dir_.empty()) return;
  std::error_code ec;
  // Removal errors are ignored, and the environment variables are not restored.
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace zz_bench
