// The store folder and the program's own path.
#pragma once

#include <string>

// The folder of the host store, without a trailing slash. Per user it is
// <config home>/ZaviZuviru, created (mode 0700) when missing; in the machine
// scope the machine store folder, returned as it is. Empty when no home or
// configuration folder can be found: the store is then unavailable.
std::u16string app_data_dir();

// The full path of the running program; empty when it cannot be read.
std::u16string exe_path();
