// The video pipeline's timing sums: a plain record, also carried by the network
// client's frame seam, so it stays free of the pipeline's own headers.
#pragma once

#include <cstdint>

// Sums since the previous take_timing, in milliseconds.
struct VideoTiming {
  double decode_ms = 0;       // inside submit_frame before drawing
  double gpu_wait_ms = 0;     // waiting for GPU completion
  double present_ms = 0;      // inside the swap
  double present_max_ms = 0;  // longest single swap
  uint32_t deferred = 0;      // renders held back by the latency fence
};
