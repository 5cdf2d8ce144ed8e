// Monitor choice and default window rectangles, free of windows so tests inject monitors.
#include "app/window/placement.h"

#include <algorithm>

namespace {

// Chooses a monitor and a default rectangle for a screen window from plain data: the monitor list,
// indices already in use, and a stored name and rectangle. choose_screen_placement tries the
// remembered monitor first, then an unused one, then any monitor but the main one, then the main
// one. default_windowed_rect fits the picture into 8/10 of the work area, adds the frame and
// centres the result. cascade_offset scales a fixed step by DPI.
constexpr int kMinOverlap = 64;      // a stored rectangle must still overlap its monitor this much
constexpr int kDefaultShare = 8;     // default client box: 8/10 of the work area
constexpr int kCascadeStep96 = 32;

bool overlaps_enough(const PixelRect &a, const PixelRect &b) {
  int w = std::min(a.right, b.right) - std::max(a.left, b.left);
  int h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  // w > 63 means an overlap of at least 64; rectangles that only touch give 0 and fail.
  return w > kMinOverlap - 1 && h > kMinOverlap - 1;
}

}  // namespace

PlacementChoice choose_screen_placement(const std::vector<MonitorDesc> &monitors, int main_index,
                                        const std::vector<int> &used, bool has_rect,
                                        const std::u16string &stored_name, const PixelRect &stored_rect) {
  if (monitors.empty()) return {0, false};
  int count = static_cast<int>(monitors.size());
  // A main index out of range falls back to monitor 0.
  int main = (main_index >= 0 && main_index < count) ? main_index : 0;
  if (has_rect && !stored_name.empty()) {
    for (int i = 0; i < count; ++i)
      if (monitors[i].name == stored_name && overlaps_enough(monitors[i].rect, stored_rect)) return {i, true};
  }
  for (int i = 0; i < count; ++i)
    if (i != main && std::find(used.begin(), used.end(), i) == used.end()) return {i, false};
  for (int i = 0; i < count; ++i)
    if (i != main) return {i, false};
  return {main, false};
}

PixelRect default_windowed_rect(const PixelRect &work, const PixelRect &monitor, int stream_mode, int width,
                                int height, const FrameMargins &frame) {
  int W = work.width(), H = work.height();
  int bw = W * kDefaultShare / 10, bh = H * kDefaultShare / 10;
  int64_t aw = 0, ah = 0;
  if (width > 0 && height > 0) {
    aw = width;
    ah = height;
  } else if (monitor.width() > 0 && monitor.height() > 0) {
    aw = monitor.width();
    ah = monitor.height();
  }
  int cw = bw, ch = bh;
  if (aw > 0 && W >= 2 && H >= 2) {
    // Mode 2 uses the size exactly only when it fits on both axes; a larger size is fitted like
    // any other.
    if (stream_mode == 2 && aw <= bw && ah <= bh) {
      cw = static_cast<int>(aw);
      ch = static_cast<int>(ah);
    } else {
      // e is the height at full box width. Example: a 1920x1080 work area gives a 1536x864 box; a
      // 1920x1200 picture gives e = 960 > 864, so the width becomes 1382 and the height 864.
      int64_t e = ah * bw / aw;
      if (bh < e) {
        cw = static_cast<int>(aw * bh / ah);
        ch = bh;
      } else {
        cw = bw;
        ch = static_cast<int>(e);
      }
    }
  }
  int ow = cw + frame.left + frame.right, oh = ch + frame.top + frame.bottom;
  // Centring rounds the half toward zero; a window larger than the work area gets a negative
  // offset.
  int left = work.left + (W - ow) / 2, top = work.top + (H - oh) / 2;
  return PixelRect{left, top, left + ow, top + oh};
}

int cascade_offset(int windows_on_monitor, unsigned dpi) {
  // Example: 144 DPI gives a step of 48. A negative window count gives 0.
  int step = dpi == 0 ? kCascadeStep96 : static_cast<int>(kCascadeStep96 * static_cast<int64_t>(dpi) / 96);
  return step * std::max(windows_on_monitor, 0);
}
