/*
 * Manages the XDG autostart entry under the config home: it counts as enabled when its Exec
 * arguments include the program path, and the platform helpers write or remove it; the exe_path
 * wrappers apply this to the running program.
 */
#include <algorithm>

#include "platform/autostart.h"
#include "platform/user_folders.h"
#include "system/folders.h"
#include "system/sysinfo.h"
#include "system/text.h"

namespace sysinfo {

std::string autostart_entry_path() {
  const std::string config = platform::config_home();
  if (config.empty()) return {};
  return config + "/autostart/" + platform::kAppFolderName + ".desktop";
}

bool autostart_enabled_for(const std::string &program) {
  const std::string file = autostart_entry_path();
  std::string exec;
  std::vector<std::string> argv;
  if (program.empty() || file.empty() || !platform::read_autostart_exec(file, &exec) ||
      !platform::desktop_exec_arguments(exec, &argv))
    return false;
  // The path must equal one whole argument, not merely appear inside one.
  return std::find(argv.begin(), argv.end(), program) != argv.end();
}

bool set_autostart_for(const std::string &program, bool on) {
  const std::string file = autostart_entry_path();
  if (file.empty()) return false;
  // Turning off removes the entry whatever program is given.
  if (!on) return platform::remove_autostart_entry(file);
  return !program.empty() && platform::write_autostart_entry(file, platform::kAppFolderName, program);
}

// exe_path gives nothing rather than a cut path, and nothing is never a program.
bool autostart_enabled() { return autostart_enabled_for(to_utf8(exe_path())); }

bool set_autostart(bool on) { return set_autostart_for(to_utf8(exe_path()), on); }

}  // namespace sysinfo
