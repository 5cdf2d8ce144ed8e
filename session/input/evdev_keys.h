// What an X key event gives the key logic: the evdev code (X keycode - 8)
// becomes a set-1 scan code with its E0 flag, the keysym a virtual key.
#pragma once

#include <cstdint>

struct ScanCode {
  uint8_t code = 0;  // 0: the key has no scan code
  bool extended = false;
};

// Set-1 scan code of an evdev key code; {0, false} for keys without one.
ScanCode evdev_to_scan(uint32_t evdev_code);

// The virtual key of an X keysym for the keys the logic tells apart: letters
// (upper-cased), Pause, Ctrl+Break, Print, Num Lock and the media keys; 0 for
// every other keysym.
uint32_t keysym_to_virtual_key(uint32_t keysym);

// X keycodes are evdev codes offset by 8 on every evdev-based server.
inline constexpr uint32_t kX11KeycodeOffset = 8;
