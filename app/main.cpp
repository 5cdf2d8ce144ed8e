// The viewer's entry point. Until the viewer runs, it shows the command line's usage.
#include <cstdio>
#include <cstring>

namespace {
const char kUsage[] =
    "zavizuviru <host|ABCD-EFGH>[:port] [--pin PIN-or-password] [--resolution match|mac|WxH]\n"
    "          [--fps N|match] [--bitrate-kbps N] [--codec hevc|h264] [--no-audio] [--fullscreen]\n"
    "zavizuviru --play <file.hevc> [fps]\n"
    "\n"
    "Hotkeys (Ctrl+Alt+Shift + ...): F fullscreen/windowed, S stats, M relative mouse,\n"
    "R resolution/frame rate menu, B show/hide the floating button, Q quit.";
}  // namespace

int main(int, char **) {
  std::puts(kUsage);
  return 0;
}
