// Where a screen window goes: monitor choice, default rectangle, cascade.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A rectangle in desktop pixels (right and bottom exclusive).
struct PixelRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool operator==(const PixelRect &) const = default;
};

// One monitor of the desktop, in the order the desktop lists them.
struct MonitorDesc {
  std::u16string name;
  PixelRect rect;
};

struct PlacementChoice {
  int index = 0;
  bool remembered = false;
};

// The monitor for a new screen window: the stored one when it still exists
// under the same name and overlaps the stored rectangle by at least 64 x 64
// pixels; else the first monitor that neither the main window nor an added
// screen uses; else the first that is not the main one; else the main one.
PlacementChoice choose_screen_placement(const std::vector<MonitorDesc> &monitors, int main_index,
                                        const std::vector<int> &used, bool has_rect,
                                        const std::u16string &stored_name, const PixelRect &stored_rect);

// Frame sizes the window manager adds around the client area.
struct FrameMargins {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// The default outer rectangle for a picture of width x height on a monitor
// with this work area: the client box is 8/10 of the work area; an explicit
// size (stream mode 2) that fits is used exactly, anything else is fitted into
// the box with its aspect kept (the monitor's aspect when the picture has none);
// then the frame is added and the whole centred in the work area.
PixelRect default_windowed_rect(const PixelRect &work, const PixelRect &monitor, int stream_mode, int width,
                                int height, const FrameMargins &frame);

// The cascade offset for a new window: 32 pixels at 96 DPI per window already
// on the chosen monitor.
int cascade_offset(int windows_on_monitor, unsigned dpi);
