// The X clipboard as another application sees it, through xclip.
#pragma once

#include <string>

namespace zz_test {

// Puts bytes on the CLIPBOARD selection as xclip does, offered as target
// (xclip's default, text, when empty). Returns once xclip's serving process
// owns the selection, which it takes only after its first process has
// exited; false when xclip fails or never takes it.
bool clipboard_set(const std::string &bytes, const std::string &target = {});

// The CLIPBOARD selection's text; false when xclip fails or has not answered
// within timeout_ms (an owner that never answers).
bool clipboard_get(std::string *text, int timeout_ms = 5000);

}  // namespace zz_test
