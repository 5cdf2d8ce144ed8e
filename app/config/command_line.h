// The viewer's command line: the options record, its parser and the usage text.
#pragma once

#include "app/config/settings.h"

#include <cstdint>
#include <string>
#include <vector>

// What the command line asks for. The entry point fills the defaults below
// before parsing; fields that no argument names keep them.
struct AppOptions {
  AppOptions() = default;
  AppOptions(const AppOptions &) = default;
  AppOptions &operator=(const AppOptions &) = default;
  ~AppOptions();  // wipes the PIN

  std::u16string host;  // as typed; a ":port" suffix that was split off is not part of it
  std::u16string pin;   // PIN or password for pairing
  bool has_pin = false;
  int32_t port = 0;  // 0 = not given
  StreamSettings stream;
  bool resolution_given = false;
  bool fps_given = false;
  int32_t bitrate_kbps = 0;  // 0 = the host's default
  int32_t codec = 1;         // 1 HEVC, 2 H.264
  bool audio = true;
  bool fullscreen = false;
  bool play = false;
  std::string play_file;  // the file's name as given: raw bytes, not necessarily UTF-8
  int32_t play_fps = 60;
};

// Parses the arguments (without the program name), left to right. True when
// every argument was accepted. False at the first failing argument, with
// *message = an error naming it, or at a help request ("--help", "-h", "/?"),
// with *message = app_usage(); fields set before stay set.
bool app_parse_command_line(const std::vector<std::string> &args, AppOptions *options,
                            std::u16string *message);

// The usage text; no error message ever equals it.
std::u16string app_usage();

// Overwrites every "--pin" value in the process's own argument memory (so other
// local users reading the command line see it only briefly). argv as main got it.
void app_scrub_pin_arguments(int argc, char **argv);

// The host and a port as one address text: "host:port", with an IPv6 literal
// (two or more colons, not bracketed yet) put in brackets: "[fe80::1]:5000".
std::u16string host_with_port(const std::u16string &host, int port);
