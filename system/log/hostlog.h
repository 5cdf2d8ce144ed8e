// host.log: one line per event of the identity and system services and of a
// host on this computer, moved to host.log.1 once it reaches 10 MiB.
#pragma once

#include <string>

// Opens <state home>/ZaviZuviru/host.log (the folder created when missing).
// Without a home folder the log stays closed (lines are only echoed).
void log_open(bool console);
void log_open(bool console, const std::u16string &folder);
// One timed line. hsay's console echo is untimed; the file line is timed.
void hlog(const char *format, ...) __attribute__((format(printf, 1, 2)));
void hsay(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_close();
std::u16string log_file_path();
