// Key map: a key's set-1 scan code (with its E0 flag) and virtual key to the
// USB HID usage the host presses.
#pragma once

#include <cstdint>

// Virtual keys the map and the hotkeys look at. The numbering follows the
// virtual-key codes the host side knows; letters are their upper-case ASCII.
namespace vkey {
inline constexpr uint32_t kCancel = 0x03;  // Ctrl+Break
inline constexpr uint32_t kPause = 0x13;
inline constexpr uint32_t kSnapshot = 0x2C;  // Print
inline constexpr uint32_t kNumLock = 0x90;
inline constexpr uint32_t kVolumeMute = 0xAD;
inline constexpr uint32_t kVolumeDown = 0xAE;
inline constexpr uint32_t kVolumeUp = 0xAF;
inline constexpr uint32_t kMediaNextTrack = 0xB0;
inline constexpr uint32_t kMediaPrevTrack = 0xB1;
inline constexpr uint32_t kMediaPlayPause = 0xB3;
}  // namespace vkey

// The HID usage (keyboard page) of a key, 0 when it has none. Keys whose scan
// code is ambiguous (Pause and Num Lock share 0x45, Print has two forms) are
// decided by the virtual key first; everything else by the scan code's low byte
// and the extended flag.
uint16_t keymap_win_to_hid(uint32_t scan, bool extended, uint32_t virtual_key);
