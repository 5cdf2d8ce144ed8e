// The entries offered for the requested resolution and frame rate, shared by
// the connect dialog's lists and the screen windows' menus.
#pragma once

#include "app/config/settings.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

struct StreamItem {
  StreamSettings stream;
  std::u16string label;
  bool this_monitor = false;  // the entry equals this PC's monitor
};

inline constexpr std::array<std::pair<int, int>, 7> kResPresets = {{
    {1280, 720}, {1920, 1080}, {2560, 1440}, {3440, 1440}, {3840, 2160}, {1920, 1200}, {2560, 1600}}};
inline constexpr std::array<int, 5> kFpsPresets = {60, 120, 144, 165, 240};

// "Match this PC", "Keep Mac's resolution", the presets, and the current
// explicit size when it is no preset.
std::vector<StreamItem> resolution_items(int monitor_width, int monitor_height, const StreamSettings &current);
// "Match this PC", the preset rates, and the current rate when it is no preset.
std::vector<StreamItem> fps_items(int monitor_hz, int current_fps);

namespace stream_detail {
// "1920 × 1080".
std::u16string size_label(int width, int height);
}  // namespace stream_detail
