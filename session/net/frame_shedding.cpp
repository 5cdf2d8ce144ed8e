// The shedding decision of a decoded frame's present.
#include "session/net/frame_shedding.h"

bool frame_present_waits(bool newer_waiting, uint64_t age_us, uint32_t fps) {
  if (newer_waiting) return true;
  if (age_us == 0 || fps == 0) return false;
  return age_us > 1000000 / fps;
}
