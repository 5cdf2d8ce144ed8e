// Input events as the host would get them: made and printed.
#include "support/input_events.h"

namespace zz_test {

std::ostream &operator<<(std::ostream &os, const SeenInput &e) {
  return os << "{kind " << e.kind << " code 0x" << std::hex << e.code << std::dec << (e.down ? " down" : " up")
            << " a " << e.a << " b " << e.b << "}";
}

SeenInput key(int usage, bool down) { return {TESK_INPUT_KEY, usage, down, 0, 0}; }
SeenInput button(int b, bool down) { return {TESK_INPUT_BUTTON, b, down, 0, 0}; }
SeenInput wheel(int a, int b) { return {TESK_INPUT_WHEEL, 0, false, a, b}; }

}  // namespace zz_test
