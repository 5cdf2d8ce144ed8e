// Input events as the host would get them, and a sink that records them, for
// tests of the input handler.
#pragma once

#include <tesk.h>

#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

#include "session/input/input_sink.h"

namespace zz_test {

// One input event as it reaches the host.
struct SeenInput {
  int kind = 0;
  int code = 0;
  bool down = false;
  int a = 0, b = 0;
  bool operator==(const SeenInput &) const = default;
};
std::ostream &operator<<(std::ostream &os, const SeenInput &e);

SeenInput key(int usage, bool down);
SeenInput button(int b, bool down);
SeenInput wheel(int a, int b);
inline const SeenInput kReleaseAll{TESK_INPUT_RELEASE_ALL, 0, false, 0, 0};

// An input sink that keeps what the handler sends.
class RecordingSink : public InputSink {
 public:
  void send_event(const tesk_input_event &e) override {
    events.push_back({int(e.kind), int(e.code), e.down != 0, e.a, e.b});
  }
  void send_mouse_abs(uint16_t x, uint16_t y) override { positions.emplace_back(x, y); }
  uint8_t host_os() const override { return os; }

  std::vector<SeenInput> events;
  std::vector<std::pair<uint16_t, uint16_t>> positions;
  uint8_t os = 2;
};

}  // namespace zz_test
