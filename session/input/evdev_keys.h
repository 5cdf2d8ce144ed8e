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

// The letter block: the evdev codes of the keys that carry A-Z on a US
// keyboard, Q (16) through M (50).
inline constexpr uint32_t kLetterBlockFirst = 16;
inline constexpr uint32_t kLetterBlockLast = 50;
inline constexpr uint32_t kLetterBlockKeys = kLetterBlockLast - kLetterBlockFirst + 1;
// XKB keymaps have at most four groups (layouts).
inline constexpr int kMaxKeyboardGroups = 4;

// The letter block's first-level keysym in each group of a keymap, 0 where a
// key has none: keysyms[group * kLetterBlockKeys + evdev - kLetterBlockFirst].
struct LetterBlock {
  uint32_t keysyms[kMaxKeyboardGroups * kLetterBlockKeys] = {};
  int groups = 0;
};

// True for a keysym that is a character outside Latin-1 (Cyrillic, Greek,
// Hebrew...): its key's letter virtual key is then taken from the keymap.
bool keysym_needs_latin_letter(uint32_t keysym);

// The letter virtual key of a key whose active keysym is not Latin, so that
// letter hotkeys keep working under any layout: the key's letter in the first
// group of block that has Latin letters, or its US letter when no group has
// any. 0 for keys without a letter there.
uint32_t latin_letter_virtual_key(uint32_t evdev_code, const LetterBlock &block);

// X keycodes are evdev codes offset by 8 on every evdev-based server.
inline constexpr uint32_t kX11KeycodeOffset = 8;
