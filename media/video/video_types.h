// Plain records of the video pipeline: rectangles, statistics, timing sums and the letterbox.
#pragma once

#include <cstdint>

#include "media/video/video_timing.h"

// A rectangle in pixels, right and bottom exclusive (the window code's client coordinates).
struct VideoRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  int32_t width() const { return right - left; }
  int32_t height() const { return bottom - top; }
  bool operator==(const VideoRect &) const = default;
};

// Averages of the last completed one-second window (zeros when none is recent)
// and the pipeline's error count, which is never reset.
struct VideoStats {
  double decode_ms = 0;  // submit to GPU completion of the upload
  double render_ms = 0;  // GPU completion to the end of the swap
  int32_t fps = 0;       // pictures presented with a submit time, per second
  int32_t errors = 0;    // access units that gave no clean picture
};

// The largest rectangle of the picture's aspect centred in (0, 0, client_w,
// client_h). Any size of 0 or less gives the whole client rectangle back.
VideoRect letterbox(int client_w, int client_h, int picture_w, int picture_h);
