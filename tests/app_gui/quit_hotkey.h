// The real viewer quit by its hotkey through the X server, as a user would.
#pragma once

#include <string>

#include "e2e/child_process.h"
#include "support/x_window.h"

namespace zz_test {

// Presses the quit hotkey on window and returns the viewer's exit status (-1
// when it did not exit). The press is repeated while the window is still
// there: on a loaded machine it can land before the window has the focus.
inline int quit_by_hotkey(const std::string &window, ChildProcess &viewer) {
  for (int i = 0; i < 4; ++i) {
    xdotool({"windowactivate", "--sync", window});
    xdotool({"key", "--window", window, "ctrl+alt+shift+q"});
    const int status = viewer.wait_exit(5000);
    if (status != -1) return status;
  }
  return -1;
}

}  // namespace zz_test
