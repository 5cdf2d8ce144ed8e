// Evdev key codes to set-1 scan codes, X keysyms to virtual keys.
#include "session/input/evdev_keys.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cstddef>

#include "session/input/keymap.h"

namespace {

struct EvdevEntry {
  uint16_t evdev;
  uint8_t scan;
  bool extended;
};

// Evdev codes 1..83 (Esc through keypad Dot) equal their set-1 scan codes and
// are handled arithmetically; this lists every other key that has one.
constexpr EvdevEntry kEvdevEntries[] = {
    {86, 0x56, false},   // 102nd key (ISO backslash)
    {87, 0x57, false},   // F11
    {88, 0x58, false},   // F12
    {89, 0x73, false},   // Ro
    {92, 0x79, false},   // Henkan
    {93, 0x70, false},   // Katakana/Hiragana
    {94, 0x7B, false},   // Muhenkan
    {96, 0x1C, true},    // keypad Enter
    {97, 0x1D, true},    // right Ctrl
    {98, 0x35, true},    // keypad Slash
    {99, 0x37, true},    // Print / SysRq
    {100, 0x38, true},   // right Alt
    {102, 0x47, true},   // Home
    {103, 0x48, true},   // Up
    {104, 0x49, true},   // Page Up
    {105, 0x4B, true},   // Left
    {106, 0x4D, true},   // Right
    {107, 0x4F, true},   // End
    {108, 0x50, true},   // Down
    {109, 0x51, true},   // Page Down
    {110, 0x52, true},   // Insert
    {111, 0x53, true},   // Delete
    {113, 0x20, true},   // Mute
    {114, 0x2E, true},   // Volume Down
    {115, 0x30, true},   // Volume Up
    {116, 0x5E, true},   // Power
    {117, 0x59, false},  // keypad Equals
    {119, 0x45, false},  // Pause (its virtual key tells it from Num Lock)
    {121, 0x7E, false},  // keypad Comma
    {122, 0xF2, false},  // Hangeul
    {123, 0xF1, false},  // Hanja
    {124, 0x7D, false},  // Yen
    {125, 0x5B, true},   // left Meta
    {126, 0x5C, true},   // right Meta
    {127, 0x5D, true},   // Menu (Compose)
    {163, 0x19, true},   // Next Track
    {164, 0x22, true},   // Play/Pause
    {165, 0x10, true},   // Previous Track
    {183, 0x64, false},  // F13
    {184, 0x65, false},  // F14
    {185, 0x66, false},  // F15
    {186, 0x67, false},  // F16
    {187, 0x68, false},  // F17
    {188, 0x69, false},  // F18
    {189, 0x6A, false},  // F19
    {190, 0x6B, false},  // F20
    {191, 0x6C, false},  // F21
    {192, 0x6D, false},  // F22
    {193, 0x6E, false},  // F23
    {194, 0x76, false},  // F24
};

constexpr uint32_t kLastIdentityCode = 83;  // keypad Dot
constexpr uint32_t kNumLockCode = 69;
constexpr std::size_t kEvdevTableSize = 256;

constexpr std::array<ScanCode, kEvdevTableSize> make_table() {
  std::array<ScanCode, kEvdevTableSize> table{};
  for (uint32_t code = 1; code <= kLastIdentityCode; ++code) table[code] = {static_cast<uint8_t>(code), false};
  // Num Lock arrives extended, which keeps it apart from Pause's plain 0x45.
  table[kNumLockCode].extended = true;
  for (const auto &e : kEvdevEntries) table[e.evdev] = {e.scan, e.extended};
  return table;
}

constexpr auto kEvdevToScan = make_table();

// The letter block on a US keyboard; '.' for its keys that carry no letter.
constexpr char kUsLetters[] = "QWERTYUIOP....ASDFGHJKL.....ZXCVBNM";
static_assert(sizeof(kUsLetters) - 1 == kLetterBlockKeys);

uint32_t latin_letter(uint32_t keysym) {
  if (keysym >= XK_a && keysym <= XK_z) return keysym - XK_a + 'A';
  if (keysym >= XK_A && keysym <= XK_Z) return keysym;
  return 0;
}

bool group_has_latin_letters(const LetterBlock &block, int group) {
  const uint32_t *keysyms = block.keysyms + group * kLetterBlockKeys;
  return std::any_of(keysyms, keysyms + kLetterBlockKeys, [](uint32_t k) { return latin_letter(k) != 0; });
}

}  // namespace

ScanCode evdev_to_scan(uint32_t evdev_code) {
  return evdev_code < kEvdevTableSize ? kEvdevToScan[evdev_code] : ScanCode{};
}

uint32_t keysym_to_virtual_key(uint32_t keysym) {
  if (const uint32_t letter = latin_letter(keysym)) return letter;
  switch (keysym) {
    case XK_Pause: return vkey::kPause;
    case XK_Break: return vkey::kCancel;
    case XK_Print:
    case XK_Sys_Req: return vkey::kSnapshot;
    case XK_Num_Lock: return vkey::kNumLock;
    case XF86XK_AudioMute: return vkey::kVolumeMute;
    case XF86XK_AudioLowerVolume: return vkey::kVolumeDown;
    case XF86XK_AudioRaiseVolume: return vkey::kVolumeUp;
    case XF86XK_AudioNext: return vkey::kMediaNextTrack;
    case XF86XK_AudioPrev: return vkey::kMediaPrevTrack;
    case XF86XK_AudioPlay:
    case XF86XK_AudioPause: return vkey::kMediaPlayPause;
    default: return 0;
  }
}

bool keysym_needs_latin_letter(uint32_t keysym) {
  constexpr uint32_t kLastLatin1 = 0xff;
  constexpr uint32_t kFirstFunctionKeysym = 0xfd00;  // 3270, keypad, function and modifier keys
  constexpr uint32_t kUnicodeKeysymMask = 0xff000000, kUnicodeKeysym = 0x01000000;
  if ((keysym & kUnicodeKeysymMask) == kUnicodeKeysym) return (keysym & ~kUnicodeKeysymMask) > kLastLatin1;
  return keysym > kLastLatin1 && keysym < kFirstFunctionKeysym;
}

uint32_t latin_letter_virtual_key(uint32_t evdev_code, const LetterBlock &block) {
  if (evdev_code < kLetterBlockFirst || evdev_code > kLetterBlockLast) return 0;
  const uint32_t index = evdev_code - kLetterBlockFirst;
  const int groups = std::min(block.groups, kMaxKeyboardGroups);
  for (int g = 0; g < groups; ++g) {
    if (group_has_latin_letters(block, g)) return latin_letter(block.keysyms[g * kLetterBlockKeys + index]);
  }
  return kUsLetters[index] == '.' ? 0 : static_cast<uint32_t>(kUsLetters[index]);
}
