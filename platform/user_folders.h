// Where this program keeps its files on this computer: the per-user
// configuration and state folders and the machine-wide root.
#pragma once

#include <string>

namespace platform {

// The folder every per-user and machine path below ends in.
inline constexpr const char *kAppFolderName = "ZaviZuviru";

// The user's home: $HOME when absolute, else the password database entry;
// empty when neither gives one.
std::string home_dir();
// $XDG_CONFIG_HOME when absolute, else <home>/.config; empty without a home.
std::string config_home();
// $XDG_STATE_HOME when absolute, else <home>/.local/state; empty without a home.
std::string state_home();

// Machine-wide root (/var/lib/ZaviZuviru) and the machine id the machine
// sealing key is bound to (/etc/machine-id).
std::string machine_root();
std::string machine_id_file();

// Test seam: redirects both machine paths; empty strings restore the defaults.
// Set before any other thread reads them.
void set_machine_paths_for_tests(const std::string &root, const std::string &machine_id_file);

// Test seam: with true, the password database is not asked for a home.
void ignore_password_db_for_tests(bool ignore);

}  // namespace platform
