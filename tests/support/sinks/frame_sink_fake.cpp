// The recording frame sink shared by the network client's tests.
#include "support/sinks/frame_sink_fake.h"

#include <tesk.h>

#include <algorithm>
#include <cstring>

namespace zz_test {

bool FakeFrameSink::init(int codec) {
  std::lock_guard<std::mutex> lock(mutex);
  inits.push_back(codec);
  return init_ok;
}

bool FakeFrameSink::submit_frame(const uint8_t *data, size_t size, bool key, bool present) {
  std::lock_guard<std::mutex> lock(mutex);
  if (keep_bytes != 0) frames.emplace_back(data, data + std::min(size, keep_bytes));
  uint32_t lead = 0;
  if (data && size) memcpy(&lead, data, std::min(size, sizeof lead));
  leads.push_back(lead);
  keys.push_back(key);
  submit_us.push_back(tesk_now_us());
  submits.fetch_add(1);
  if (fail_next) {
    fail_next = false;
    return false;
  }
  if (!holds_presents) present = true;
  // A newer picture replaces a held one unseen.
  held = !present;
  if (present) ++presents;
  return true;
}

void FakeFrameSink::redraw() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++redraws;
  }
  present_deferred();
}

// Without held presents nothing waits: no lock, so a benchmark's passes cost
// what a pipeline's cheap check costs.
bool FakeFrameSink::present_pending() const {
  if (!holds_presents) return false;
  std::lock_guard<std::mutex> lock(mutex);
  return held;
}

void FakeFrameSink::present_deferred() {
  if (!holds_presents) return;
  std::lock_guard<std::mutex> lock(mutex);
  if (held) ++presents;
  held = false;
}

void FakeFrameSink::set_overlay_text(const std::u16string &text) {
  std::lock_guard<std::mutex> lock(mutex);
  overlays.push_back(text);
}

}  // namespace zz_test
