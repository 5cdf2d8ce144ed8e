// Reading the X clipboard on a connection of its own, large items included:
// the toolkit's reader gives a whole incremental transfer five seconds, which
// a picture of tens of megabytes misses on a busy machine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

enum class SelectionRead {
  kOk,
  kNoDisplay,  // no X display could be opened
  kRefused,    // no owner, the target is not offered, or the data is not bytes
  kStalled,    // the owner sent nothing for the stall limit, or the whole read ran past its bound
  kTooLarge,   // the item passed max_bytes; the rest was not read
};

// Time limits of one read.
struct SelectionLimits {
  // Longest wait for the owner's next step; each chunk that arrives starts it again.
  std::chrono::milliseconds stall{5000};
  // Bound of the whole read, however steadily the owner sends.
  std::chrono::milliseconds total{30000};
};

// Reads the CLIPBOARD selection converted to target (an atom name such as
// "image/png") from the display named by DISPLAY into out (replaced), following
// the incremental protocol for items larger than one request. Blocks the
// calling thread for at most limits.total; any thread. out is empty unless kOk.
SelectionRead x11_read_clipboard(const char *target, size_t max_bytes, const SelectionLimits &limits,
                                 std::vector<uint8_t> *out);

}  // namespace platform
