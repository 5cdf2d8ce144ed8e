// The XDG autostart entry that starts a program when the user logs in:
// <config home>/autostart/<name>.desktop.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The Exec value that runs exactly this program: the path in double quotes
// with the Desktop Entry escapes. Empty for a path that is not absolute, not
// UTF-8, or holds a control character (none can be written safely).
std::string desktop_exec_for(const std::string &program);

// Splits an Exec value into its arguments, undoing every escape and "%%".
// False for an unterminated quote.
bool desktop_exec_arguments(const std::string &exec, std::vector<std::string> *argv);

// Writes the entry (atomically) for program, creating missing folders.
bool write_autostart_entry(const std::string &file, const std::string &name, const std::string &program);

// Reads the Exec value of an entry that is not hidden. False when there is
// no such entry.
bool read_autostart_exec(const std::string &file, std::string *exec);

// Removes the entry; an absent one counts as removed.
bool remove_autostart_entry(const std::string &file);

}  // namespace platform
