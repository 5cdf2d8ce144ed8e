// The real viewer quit by its hotkey through the X server, as a user would.
#pragma once

#include <cstdio>
#include <string>

#include "e2e/child_process.h"
#include "support/x_window.h"

namespace zz_test {

// Presses the quit hotkey once on window, as soon as it holds the input
// focus, and returns the viewer's exit status: -1 when the focus did not come
// or the viewer did not exit. A press the viewer lets pass is a failure, so
// it is never repeated; the bounds only end a hang.
inline int quit_by_hotkey(const std::string &window, ChildProcess &viewer) {
  if (!press_keys_in_focus(window, "ctrl+alt+shift+q", 30000)) {
    std::fprintf(stderr, "the viewer window %s did not get the input focus\n", window.c_str());
    return -1;
  }
  return viewer.wait_exit(60000);
}

}  // namespace zz_test
