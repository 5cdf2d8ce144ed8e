// Resolution and frame-rate choice lists.
#include "app/hosts/stream_items.h"

namespace {

// std::to_string gives only ASCII digits and a sign, so widening each char gives the same text in
// UTF-16.
std::u16string dec(int v) {
  std::string s = std::to_string(v);
  return std::u16string(s.begin(), s.end());
}

const std::u16string kThisMonitor = u" (this monitor)";

// Mode 2 marks an explicit size. The entry is flagged this_monitor only when both sides equal the
// monitor's.
StreamItem size_item(int w, int h, int monitor_w, int monitor_h) {
  StreamItem item;
  item.stream.mode = 2;
  item.stream.width = w;
  item.stream.height = h;
  item.label = stream_detail::size_label(w, h);
  if (w == monitor_w && h == monitor_h) {
    item.label += kThisMonitor;
    item.this_monitor = true;
  }
  return item;
}

// Only fps is set; the other stream fields keep StreamSettings' defaults.
StreamItem fps_item(int fps, int monitor_hz) {
  StreamItem item;
  item.stream.fps = fps;
  item.label = dec(fps) + u" fps";
  if (fps == monitor_hz) {
    item.label += kThisMonitor;
    item.this_monitor = true;
  }
  return item;
}

}  // namespace

namespace stream_detail {
std::u16string size_label(int width, int height) { return dec(width) + u" \u00D7 " + dec(height); }
}  // namespace stream_detail

// The current size counts as a preset whatever its mode. It is appended after the presets only in
// mode 2: 1600×900 in mode 2 adds a ninth entry.
std::vector<StreamItem> resolution_items(int monitor_width, int monitor_height, const StreamSettings &current) {
  std::vector<StreamItem> out;
  StreamItem match;
  match.label = u"Match this PC";
  // The monitor size appears in the label only when both sides are positive; with an unknown
  // monitor the label stays bare.
  if (monitor_width > 0 && monitor_height > 0)
    match.label += u" (" + stream_detail::size_label(monitor_width, monitor_height) + u")";
  out.push_back(match);
  StreamItem mac;
  mac.stream.mode = 1;
  mac.label = u"Keep Mac's resolution";
  out.push_back(mac);
  bool current_is_preset = false;
  for (auto [w, h] : kResPresets) {
    out.push_back(size_item(w, h, monitor_width, monitor_height));
    if (current.width == w && current.height == h) current_is_preset = true;
  }
  if (current.mode == 2 && !current_is_preset)
    out.push_back(size_item(current.width, current.height, monitor_width, monitor_height));
  return out;
}

std::vector<StreamItem> fps_items(int monitor_hz, int current_fps) {
  std::vector<StreamItem> out;
  StreamItem match;
  match.label = u"Match this PC";
  if (monitor_hz > 0) match.label += u" (" + dec(monitor_hz) + u" Hz)";
  out.push_back(match);
  bool current_is_preset = false;
  for (int fps : kFpsPresets) {
    out.push_back(fps_item(fps, monitor_hz));
    if (fps == current_fps) current_is_preset = true;
  }
  // A current rate of zero or below is never appended. 75 fps adds an entry after 240, flagged
  // this_monitor if the monitor runs at 75 Hz.
  if (current_fps > 0 && !current_is_preset) out.push_back(fps_item(current_fps, monitor_hz));
  return out;
}
