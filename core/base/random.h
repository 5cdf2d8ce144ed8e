// Random values drawn from tesk_random_bytes. Internal to core/.
#pragma once

#include <cstdint>

// Four bytes of the random source read little-endian. When the source fails
// the result is 0 and *ok (if given) false.
uint32_t random_u32(bool *ok = nullptr);
