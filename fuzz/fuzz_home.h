// Shared by the fuzz targets that reach the viewer's files and log: a private
// home made once per process, so nothing touches the user's own folders.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace zz_fuzz {

// Points HOME and the XDG folders into a fresh temporary folder, removed at
// exit. Returns the folder.
inline const std::string &private_home() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/zz_fuzz_home_XXXXXX";
    const char *made = mkdtemp(tmpl);
    if (!made) abort();
    std::string d = made;
    setenv("HOME", d.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (d + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (d + "/state").c_str(), 1);
    setenv("XDG_DATA_HOME", (d + "/data").c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    atexit([] {
      nftw(private_home().c_str(), [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); },
           16, FTW_DEPTH | FTW_PHYS);
    });
    return d;
  }();
  return dir;
}

}  // namespace zz_fuzz
