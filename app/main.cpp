// The viewer's entry point. Until the viewer runs, it shows the command line's
// usage; `--play FILE [FPS]` plays a raw H.264 or HEVC file.
#include <QApplication>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "media/playback/display_probe.h"
#include "media/playback/file_playback.h"
#include "system/text.h"

namespace {
const char kUsage[] =
    "zavizuviru <host|ABCD-EFGH>[:port] [--pin PIN-or-password] [--resolution match|mac|WxH]\n"
    "          [--fps N|match] [--bitrate-kbps N] [--codec hevc|h264] [--no-audio] [--fullscreen]\n"
    "zavizuviru --play <file.hevc> [fps]\n"
    "\n"
    "Hotkeys (Ctrl+Alt+Shift + ...): F fullscreen/windowed, S stats, M relative mouse,\n"
    "R resolution/frame rate menu, B show/hide the floating button, Q quit.";

constexpr int kExitUsage = 2;

// The command line's number rule: base 10, leading blanks and a sign allowed,
// nothing after the digits, within lo..hi.
bool parse_number(const char *text, long lo, long hi, long *out) {
  if (!text || !*text) return false;
  errno = 0;
  char *end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

int play_main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "Missing value for --play\n");
    return kExitUsage;
  }
  const std::string file = argv[2];
  int fps = 60;
  int next = 3;
  long v = 0;
  if (argc > 3 && parse_number(argv[3], 1, 1000, &v)) {
    fps = static_cast<int>(v);
    next = 4;
  }
  if (next < argc) {
    std::fprintf(stderr, "Unexpected argument %s\n", argv[next]);
    return kExitUsage;
  }
  // The pipeline scales by the monitor's DPI itself.
  setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
  if (!x_display_available()) return run_file_playback(to_wide(file), fps);
  static int qt_argc = 1;
  static char *qt_argv[] = {argv[0], nullptr};
  // Kept until the process ends: tearing Qt down would unload the GL driver
  // first, and its last allocations would then look like our leaks.
  static QApplication *app = new QApplication(qt_argc, qt_argv);
  (void)app;
  return run_file_playback(to_wide(file), fps);
}
}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--play") == 0) return play_main(argc, argv);
  std::puts(kUsage);
  return 0;
}
