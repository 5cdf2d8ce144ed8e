// When a decoded frame is shown at once and when its present is left for a
// newer frame to replace, so a viewer that falls behind shows the newest
// picture instead of working through a backlog.
#pragma once

#include <cstdint>

// Whether the present of a decoded frame waits (and is replaced when a newer
// frame comes first): true when a newer complete frame already waits, or when
// the frame is more than one frame interval old by the clock sync. age_us 0
// (clock not synced) or fps 0 never sheds on age. Datagrams merely waiting in
// the socket never count: repair shards follow every frame.
bool frame_present_waits(bool newer_waiting, uint64_t age_us, uint32_t fps);
