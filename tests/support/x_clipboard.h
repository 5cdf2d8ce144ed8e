// The X clipboard as another application sees it, through xclip.
#pragma once

#include <string>

namespace zz_test {

// Puts text on the CLIPBOARD selection as xclip does (its server process
// stays until another client takes the selection); false when xclip fails.
bool clipboard_set(const std::string &text);

// The CLIPBOARD selection's text; false when xclip fails or has not answered
// within timeout_ms (an owner that never answers).
bool clipboard_get(std::string *text, int timeout_ms = 5000);

}  // namespace zz_test
