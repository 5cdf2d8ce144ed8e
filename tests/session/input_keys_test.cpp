// Keys from X key codes to HID usages, and the input handler's key, hotkey,
// mouse and relative-motion logic, driven without a window.
#include <gtest/gtest.h>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <array>
#include <initializer_list>
#include <map>
#include <vector>

#include "session/input/evdev_keys.h"
#include "session/input/input_handler.h"
#include "session/input/keymap.h"
#include "support/input_events.h"

namespace {

// The usage a key event produces: evdev code -> scan code -> HID usage.
uint16_t usage_of(uint32_t evdev, uint32_t keysym = 0) {
  // Follows the same path as a window key event: the evdev code becomes a scan code with its
  // extended flag, and the keysym becomes a virtual key. A keysym of 0 leaves the key to be
  // decided by its scan code alone.
  const ScanCode sc = evdev_to_scan(evdev);
  return keymap_win_to_hid(sc.code, sc.extended, keysym_to_virtual_key(keysym));
}

// One row of the table: the evdev code, the keysym that goes with it, and the HID usage the host
// should receive.
struct KeyCase {
  const char *name;
  uint32_t evdev;   // linux/input-event-codes.h
  uint32_t keysym;  // 0 where the key is decided by position alone
  uint16_t usage;   // HID Usage Tables, Keyboard/Keypad page (0x07)
};

// Written from the HID usage tables and the evdev key list, not from the code.
const KeyCase kKeyCases[] = {
    {"Escape", 1, 0, 0x29},          {"1", 2, 0, 0x1E},
    {"0", 11, 0, 0x27},              {"Minus", 12, 0, 0x2D},
    {"Equal", 13, 0, 0x2E},          {"Backspace", 14, 0, 0x2A},
    {"Tab", 15, 0, 0x2B},            {"Q", 16, XK_q, 0x14},
    {"P", 25, XK_p, 0x13},           {"LeftBrace", 26, 0, 0x2F},
    {"RightBrace", 27, 0, 0x30},     {"Enter", 28, 0, 0x28},
    {"LeftCtrl", 29, 0, 0xE0},       {"A", 30, XK_a, 0x04},
    {"L", 38, XK_l, 0x0F},           {"Semicolon", 39, 0, 0x33},
    {"Apostrophe", 40, 0, 0x34},     {"Grave", 41, 0, 0x35},
    {"LeftShift", 42, 0, 0xE1},      {"Backslash", 43, 0, 0x31},
    {"Z", 44, XK_z, 0x1D},           {"M", 50, XK_m, 0x10},
    {"Comma", 51, 0, 0x36},          {"Dot", 52, 0, 0x37},
    {"Slash", 53, 0, 0x38},          {"RightShift", 54, 0, 0xE5},
    {"KpAsterisk", 55, 0, 0x55},     {"LeftAlt", 56, 0, 0xE2},
    {"Space", 57, 0, 0x2C},          {"CapsLock", 58, 0, 0x39},
    {"F1", 59, 0, 0x3A},             {"F10", 68, 0, 0x43},
    {"NumLock", 69, XK_Num_Lock, 0x53}, {"ScrollLock", 70, 0, 0x47},
    {"Kp7", 71, 0, 0x5F},            {"Kp8", 72, 0, 0x60},
    {"Kp9", 73, 0, 0x61},            {"KpMinus", 74, 0, 0x56},
    {"Kp4", 75, 0, 0x5C},            {"Kp5", 76, 0, 0x5D},
    {"Kp6", 77, 0, 0x5E},            {"KpPlus", 78, 0, 0x57},
    {"Kp1", 79, 0, 0x59},            {"Kp2", 80, 0, 0x5A},
    {"Kp3", 81, 0, 0x5B},            {"Kp0", 82, 0, 0x62},
    {"KpDot", 83, 0, 0x63},          {"Iso102nd", 86, 0, 0x64},
    {"F11", 87, 0, 0x44},            {"F12", 88, 0, 0x45},
    {"Ro", 89, 0, 0x87},             {"Henkan", 92, 0, 0x8A},
    {"KatakanaHiragana", 93, 0, 0x88}, {"Muhenkan", 94, 0, 0x8B},
    {"KpEnter", 96, 0, 0x58},        {"RightCtrl", 97, 0, 0xE4},
    {"KpSlash", 98, 0, 0x54},        {"Print", 99, XK_Print, 0x46},
    {"RightAlt", 100, 0, 0xE6},      {"Home", 102, 0, 0x4A},
    {"Up", 103, 0, 0x52},            {"PageUp", 104, 0, 0x4B},
    {"Left", 105, 0, 0x50},          {"Right", 106, 0, 0x4F},
    {"End", 107, 0, 0x4D},           {"Down", 108, 0, 0x51},
    {"PageDown", 109, 0, 0x4E},      {"Insert", 110, 0, 0x49},
    {"Delete", 111, 0, 0x4C},        {"Mute", 113, XF86XK_AudioMute, 0x7F},
    {"VolumeDown", 114, XF86XK_AudioLowerVolume, 0x81}, {"VolumeUp", 115, XF86XK_AudioRaiseVolume, 0x80},
    {"Power", 116, 0, 0x66},         {"KpEqual", 117, 0, 0x67},
    {"Pause", 119, XK_Pause, 0x48},  {"KpComma", 121, 0, 0x85},
    {"Hangeul", 122, 0, 0x90},       {"Hanja", 123, 0, 0x91},
    {"Yen", 124, 0, 0x89},           {"LeftMeta", 125, 0, 0xE3},
    {"RightMeta", 126, 0, 0xE7},     {"Menu", 127, 0, 0x65},
    {"NextSong", 163, XF86XK_AudioNext, 0xEB}, {"PlayPause", 164, XF86XK_AudioPlay, 0xE8},
    {"PreviousSong", 165, XF86XK_AudioPrev, 0xEA}, {"F13", 183, 0, 0x68},
    {"F24", 194, 0, 0x73},
    // Keys the host has no usage for.
    {"Reserved0", 0, 0, 0},          {"Katakana", 90, 0, 0},
    {"Macro", 112, 0, 0},            {"OutOfRange", 600, 0, 0},
};

// Each mismatch names the key and its evdev code, so one failing row does not hide the others.
TEST(KeyMap, EvdevCodesGiveTheirHidUsages) {
  for (const auto &c : kKeyCases) {
    EXPECT_EQ(usage_of(c.evdev, c.keysym), c.usage) << c.name << " (evdev " << c.evdev << ")";
  }
}

// HID letters start at 0x04 for 'a', so the top-row evdev 16 ('q') must give 0x04 + 16 = 0x14.
// Digits run 0x1E..0x27 with '0' last, matching evdev 2..11. F13..F23 (evdev 183..193) must give
// 0x68..0x72; F24 is checked in the table.
TEST(KeyMap, LettersAndDigitsFollowTheirPositions) {
  const char *qwerty = "qwertyuiop";  // evdev 16..25
  for (int i = 0; i < 10; ++i) EXPECT_EQ(usage_of(16 + i, XK_a + (qwerty[i] - 'a')), 0x04 + (qwerty[i] - 'a'));
  const char *home = "asdfghjkl";  // evdev 30..38
  for (int i = 0; i < 9; ++i) EXPECT_EQ(usage_of(30 + i), 0x04 + (home[i] - 'a'));
  const char *bottom = "zxcvbnm";  // evdev 44..50
  for (int i = 0; i < 7; ++i) EXPECT_EQ(usage_of(44 + i), 0x04 + (bottom[i] - 'a'));
  for (int d = 0; d < 10; ++d) EXPECT_EQ(usage_of(2 + d), 0x1E + d);  // 1..9, 0
  for (int f = 0; f < 10; ++f) EXPECT_EQ(usage_of(59 + f), 0x3A + f);  // F1..F10
  for (int f = 0; f < 11; ++f) EXPECT_EQ(usage_of(183 + f), 0x68 + f);  // F13..F23
}

// Maps each usage to the first evdev code that produced it, so a second code with the same usage
// fails and both codes are named. A usage of 0 means the key has no usage, so it is skipped.
TEST(KeyMap, NoTwoKeysShareAUsage) {
  // Pause shares its scan code with Num Lock and is told apart only by its
  // virtual key, which this sweep leaves out.
  std::map<uint16_t, uint32_t> seen;
  for (uint32_t evdev = 1; evdev < 256; ++evdev) {
    if (evdev == 119) continue;
    const uint16_t u = usage_of(evdev);
    if (u == 0) continue;
    auto [it, fresh] = seen.emplace(u, evdev);
    EXPECT_TRUE(fresh) << "usage " << u << " from evdev " << evdev << " and " << it->second;
  }
}

// Scan 0x45 needs the virtual key to tell Pause (0x48) from Num Lock (0x53). For 0x11E only the
// low byte 0x1E is used, which is the plain scan code of A, so the result is 0x04.
TEST(KeyMap, VirtualKeysDecideAmbiguousScanCodes) {
  EXPECT_EQ(keymap_win_to_hid(0x45, false, vkey::kPause), 0x48);
  EXPECT_EQ(keymap_win_to_hid(0x45, true, vkey::kNumLock), 0x53);
  EXPECT_EQ(keymap_win_to_hid(0x46, true, vkey::kCancel), 0x48);  // Ctrl+Break
  EXPECT_EQ(keymap_win_to_hid(0x54, false, 0), 0x46);            // Alt+Print
  EXPECT_EQ(keymap_win_to_hid(0x5F, true, 0), 0);                 // past the extended table
  EXPECT_EQ(keymap_win_to_hid(0xF3, false, 0), 0);                // past the plain table
  EXPECT_EQ(keymap_win_to_hid(0x11E, false, 0), 0x04);            // only the low byte counts
}

// Lower- and upper-case keysyms give the same upper-case letter. Digits and Return give 0, so
// those keys are decided by their position.
TEST(KeyMap, KeysymsGiveUpperCaseLettersAndSpecialKeys) {
  EXPECT_EQ(keysym_to_virtual_key(XK_f), uint32_t{'F'});
  EXPECT_EQ(keysym_to_virtual_key(XK_F), uint32_t{'F'});
  EXPECT_EQ(keysym_to_virtual_key(XK_Sys_Req), vkey::kSnapshot);
  EXPECT_EQ(keysym_to_virtual_key(XK_Break), vkey::kCancel);
  EXPECT_EQ(keysym_to_virtual_key(XK_1), 0u);
  EXPECT_EQ(keysym_to_virtual_key(XK_Return), 0u);
}

// A keymap's letter block built from rows as they sit on the keyboard: the
// top row from evdev 16, the home row from 30, the bottom row from 44. A '.'
// or a missing character leaves a key without a keysym; an upper-case letter
// stands for a non-Latin character (its code moved into the Cyrillic range).
LetterBlock keymap_of(std::initializer_list<std::array<const char *, 3>> groups) {
  // Each character goes to slot group * kLetterBlockKeys + row start + column - kLetterBlockFirst.
  // For example, the first home-row key of group 1 lands at kLetterBlockKeys + 30 -
  // kLetterBlockFirst. An upper-case 'C' becomes XK_Cyrillic_a + 2.
  LetterBlock block;
  for (const auto &rows : groups) {
    const uint32_t starts[] = {16, 30, 44};
    for (int r = 0; r < 3; ++r) {
      for (uint32_t i = 0; rows[r][i] != 0; ++i) {
        const char c = rows[r][i];
        uint32_t keysym = c == '.' ? 0 : static_cast<uint32_t>(c);
        if (c >= 'A' && c <= 'Z') keysym = XK_Cyrillic_a + (c - 'A');
        block.keysyms[block.groups * kLetterBlockKeys + starts[r] + i - kLetterBlockFirst] = keysym;
      }
    }
    ++block.groups;
  }
  return block;
}

// evdev 33 sits where F is on a US layout. With ru then fr, evdev 16 takes the French 'a', giving
// 'A'. evdev 39 is column 9 of the French home row, giving 'M'. The French comma at evdev 50 gives
// 0 instead of the US 'M', because the first Latin group decides even when its key is not a
// letter.
TEST(KeyMap, LetterOfANonLatinKeyComesFromTheFirstLatinGroupOrTheUsPosition) {
  const std::array<const char *, 3> us = {"qwertyuiop[]", "asdfghjkl;'", "zxcvbnm"};
  const std::array<const char *, 3> fr = {"azertyuiop..", "qsdfghjklm..", "wxcvbn,"};
  const std::array<const char *, 3> ru = {"ABCDEFGHIJKL", "MNOPQRSTUVW", "XYZABCD"};
  struct Case {
    const char *name;
    LetterBlock keymap;
    uint32_t evdev;
    uint32_t want;
  } cases[] = {
      {"ru alone: the US position", keymap_of({ru}), 33, 'F'},
      {"ru alone: Q", keymap_of({ru}), 16, 'Q'},
      {"ru alone: M", keymap_of({ru}), 50, 'M'},
      {"ru alone: US semicolon has no letter", keymap_of({ru}), 39, 0},
      {"ru alone: Enter has no letter", keymap_of({ru}), 28, 0},
      {"ru alone: off the block", keymap_of({ru}), 57, 0},
      {"no keymap read: the US position", LetterBlock{}, 19, 'R'},
      {"ru then us: us letter", keymap_of({ru, us}), 33, 'F'},
      {"ru then fr: fr letter on US Q", keymap_of({ru, fr}), 16, 'A'},
      {"ru then fr: fr M on US semicolon", keymap_of({ru, fr}), 39, 'M'},
      {"ru then fr: fr comma on US M", keymap_of({ru, fr}), 50, 0},
      {"fr then ru: first Latin group wins", keymap_of({fr, ru}), 30, 'Q'},
      {"fr then us: first Latin group wins", keymap_of({fr, us}), 44, 'W'},
  };
  for (const auto &c : cases) EXPECT_EQ(latin_letter_virtual_key(c.evdev, c.keymap), c.want) << c.name;
}

// Latin letters, Latin-1 characters such as eacute, punctuation, function and modifier keys, and 0
// all need no letter. Letters of other scripts do, and so does a Unicode keysym for a Cyrillic
// letter.
TEST(KeyMap, OnlyCharactersBeyondLatin1AskForALatinLetter) {
  struct Case {
    uint32_t keysym;
    bool want;
  } cases[] = {
      {XK_Cyrillic_a, true},  {XK_Cyrillic_EL, true}, {XK_Greek_alpha, true}, {XK_hebrew_aleph, true},
      {0x0100044F, true},      // Unicode keysym for a Cyrillic letter
      {XK_a, false},          {XK_Q, false},          {XK_eacute, false},     {XK_ampersand, false},
      {XK_Return, false},     {XK_F5, false},         {XK_Shift_L, false},    {XF86XK_AudioMute, false},
      {0x01000041, false},     // Unicode keysym for A
      {0, false},
  };
  // Printed in hex so a failing keysym can be read against the case list.
  for (const auto &c : cases) EXPECT_EQ(keysym_needs_latin_letter(c.keysym), c.want) << std::hex << c.keysym;
}

// ---- the handler's logic ----

using zz_test::key;
using zz_test::RecordingSink;
using zz_test::SeenInput;

// Going by the position tests, the content starts at window pixel (100, 50) and is 1000 by 500
// pixels. width and stream_width are changed by individual tests.
class FixedView : public ContentView {
 public:
  ContentGeometry content_geometry() const override { return g; }
  ContentGeometry g{100, 50, 1000, 500, 1920, 1080};
};


class InputLogic : public ::testing::Test {
 protected:
  // The mailbox only records hotkey messages, keeping the letter they carry. Focus is given first
  // so key and mouse input is handled, and whatever focusing sent is cleared so each test sees
  // only its own events.
  void SetUp() override {
    handler.init(nullptr, &view, &sink, platform::Mailbox::to_function([this](uint32_t m, intptr_t w, intptr_t) {
                   if (m == platform::kMsgHotkey) hotkeys.push_back(static_cast<uint32_t>(w));
                 }));
    handler.on_focus(true);
    sink.events.clear();
  }
  // Presses (or releases) a key by its evdev code and keysym, as the window would.
  void press(uint32_t evdev, bool down, uint32_t keysym = 0) {
    // Uses the same conversion as usage_of, so a key event here matches what the window would
    // send.
    const ScanCode sc = evdev_to_scan(evdev);
    handler.process_key(sc.code, sc.extended, keysym_to_virtual_key(keysym), down);
  }
  // Pressed in the order Ctrl, Alt, Shift, which the tests expect as usages 0xE0, 0xE2, 0xE1.
  void ctrl_alt_shift(bool down) {
    press(kCtrl, down);
    press(kAlt, down);
    press(kShift, down);
  }
  // evdev codes: left Ctrl, left Alt, left Shift, F, A, right Ctrl and left Meta.
  static constexpr uint32_t kCtrl = 29, kAlt = 56, kShift = 42, kF = 33, kA = 30, kRightCtrl = 97, kLeftMeta = 125;
  FixedView view;
  RecordingSink sink;
  InputHandler handler;
  std::vector<uint32_t> hotkeys;
};

// F with all three modifiers is posted once despite two auto-repeats. None of its downs or its up
// reach the sink, so the host sees only the modifier presses and releases.
TEST_F(InputLogic, HeldHotkeyPostsOnceAndNeverReachesTheHost) {
  ctrl_alt_shift(true);
  press(kF, true, XK_F);
  press(kF, true, XK_F);  // auto-repeat
  press(kF, true, XK_F);
  press(kF, false, XK_F);
  ctrl_alt_shift(false);
  EXPECT_EQ(hotkeys, std::vector<uint32_t>{'F'});
  EXPECT_EQ(sink.events, (std::vector<SeenInput>{key(0xE0, true), key(0xE2, true), key(0xE1, true), key(0xE0, false),
                                            key(0xE2, false), key(0xE1, false)}));
}

// F was already down before the modifiers, so it is not taken as a hotkey. Its release still goes
// to the host as usage 0x09 while the modifiers are held.
TEST_F(InputLogic, LetterPressedBeforeTheModifiersGoesToTheHost) {
  press(kF, true, XK_f);
  ctrl_alt_shift(true);
  press(kF, false, XK_F);
  ctrl_alt_shift(false);
  EXPECT_TRUE(hotkeys.empty());
  EXPECT_EQ(sink.events, (std::vector<SeenInput>{key(0x09, true), key(0xE0, true), key(0xE2, true), key(0xE1, true),
                                            key(0x09, false), key(0xE0, false), key(0xE2, false), key(0xE1, false)}));
}

// B, F, M, Q, R and S are taken as hotkeys. A is not, so its down and up (0x04) follow the three
// modifier downs, making five events.
TEST_F(InputLogic, EveryHotkeyLetterAndOnlyThoseAreKept) {
  ctrl_alt_shift(true);
  const uint32_t letters[][2] = {{48, XK_b}, {33, XK_f}, {50, XK_m}, {16, XK_q}, {19, XK_r}, {31, XK_s}, {30, XK_a}};
  for (const auto &l : letters) {
    press(l[0], true, l[1]);
    press(l[0], false, l[1]);
  }
  EXPECT_EQ(hotkeys, (std::vector<uint32_t>{'B', 'F', 'M', 'Q', 'R', 'S'}));
  ASSERT_EQ(sink.events.size(), 5u);  // three modifiers, then A down and up
  EXPECT_EQ(sink.events[3], key(0x04, true));
  EXPECT_EQ(sink.events[4], key(0x04, false));
}

// A held letter forwards every repeated down. A repeated modifier down is sent only once, and a
// second release of an already released key is dropped.
TEST_F(InputLogic, HeldKeyRepeatsItsDownButAHeldModifierSendsOne) {
  press(kA, true, XK_a);
  press(kA, true, XK_a);
  press(kA, true, XK_a);
  press(kA, false, XK_a);
  press(kShift, true);
  press(kShift, true);
  press(kShift, false);
  press(kShift, false);  // a second up of a released key is ignored
  EXPECT_EQ(sink.events, (std::vector<SeenInput>{key(0x04, true), key(0x04, true), key(0x04, true), key(0x04, false),
                                            key(0xE1, true), key(0xE1, false)}));
}

// With swap on, only os value 1 exchanges Ctrl and Meta on each side: left Ctrl becomes 0xE3, left
// Meta 0xE0, right Ctrl 0xE7 and right Meta (126) 0xE4. os 0 and 2 keep the plain usages, and Alt
// is never changed.
TEST_F(InputLogic, CtrlAndCommandSwapOnlyForAMacHost) {
  struct Case {
    uint8_t os;
    uint32_t evdev;
    uint16_t sent;
  } cases[] = {{1, kCtrl, 0xE3}, {1, kLeftMeta, 0xE0}, {1, kRightCtrl, 0xE7}, {1, 126, 0xE4},
               {2, kCtrl, 0xE0}, {0, kLeftMeta, 0xE3}, {1, kAlt, 0xE2}};
  handler.set_swap_ctrl_command(true);
  for (const auto &c : cases) {
    sink.os = c.os;
    sink.events.clear();
    press(c.evdev, true);
    press(c.evdev, false);
    EXPECT_EQ(sink.events, (std::vector<SeenInput>{key(c.sent, true), key(c.sent, false)})) << "evdev " << c.evdev;
  }
}

// A release uses the mapping that was in force at its press. Ctrl pressed with swap on is released
// as 0xE3 after swap is turned off, and right Ctrl pressed without swap is released as 0xE4 after
// swap is turned on.
TEST_F(InputLogic, SwapChangedWhileHeldReleasesWhatWasPressed) {
  sink.os = 1;
  handler.set_swap_ctrl_command(true);
  press(kCtrl, true);
  handler.set_swap_ctrl_command(false);
  press(kCtrl, false);
  press(kRightCtrl, true);
  handler.set_swap_ctrl_command(true);
  press(kRightCtrl, false);
  EXPECT_EQ(sink.events,
            (std::vector<SeenInput>{key(0xE3, true), key(0xE3, false), key(0xE4, true), key(0xE4, false)}));
}

// Losing focus sends a single RELEASE_ALL, clears the button mask and leaves no focused handler.
// After refocus, the up of A and of button 1 are not forwarded, because their press was already
// forgotten.
TEST_F(InputLogic, FocusLossReleasesEverythingAndForgetsHeldKeys) {
  press(kA, true, XK_a);
  handler.mouse_button(1, true, 0, 0);
  sink.events.clear();
  handler.on_focus(false);
  EXPECT_EQ(sink.events, (std::vector<SeenInput>{{TESK_INPUT_RELEASE_ALL, 0, false, 0, 0}}));
  EXPECT_EQ(handler.buttons(), 0u);
  EXPECT_EQ(InputHandler::focused_handler(), nullptr);
  handler.on_focus(true);
  press(kA, false, XK_a);  // its release went with the release-all
  handler.mouse_button(1, false, 0, 0);
  EXPECT_EQ(sink.events.size(), 1u);
}

// The expected values fit (pixel offset + 0.5) * 65536 / size, truncated and clamped to 0..65535.
// For example, x 600 is offset 500, and 500.5 * 65.536 = 32800.8, giving 32800. At the right edge,
// offset 1000 gives 65536, which is clamped to 65535.
TEST_F(InputLogic, AbsolutePositionsCoverTheContentEdgeToEdge) {
  struct Case {
    int32_t x, y;
    uint16_t ax, ay;
  } cases[] = {
      {100, 50, 32, 65},          // first pixel: its centre
      {99, 49, 0, 0},             // left of and above the content
      {-500, -500, 0, 0},         //
      {1100, 550, 65535, 65535},  // exactly on the right and bottom edge
      {1099, 549, 65503, 65470},  // last pixel
      {600, 300, 32800, 32833},   // middle
      {5000, 5000, 65535, 65535},
  };
  for (const auto &c : cases) {
    sink.positions.clear();
    // Without this the handler would skip a position equal to the last one it sent.
    handler.on_stream();  // forget the last position
    handler.mouse_abs(c.x, c.y);
    ASSERT_EQ(sink.positions.size(), 1u) << c.x << "," << c.y;
    EXPECT_EQ(sink.positions[0], (std::pair<uint16_t, uint16_t>(c.ax, c.ay))) << c.x << "," << c.y;
  }
  sink.positions.clear();
  handler.mouse_abs(5000, 5000);  // same position again: nothing sent
  EXPECT_TRUE(sink.positions.empty());
  // With a zero content width the x coordinate comes out as 0, while y is still mapped as before
  // (32833).
  view.g.width = 0;
  handler.on_stream();
  handler.mouse_abs(600, 300);
  EXPECT_EQ(sink.positions.back(), (std::pair<uint16_t, uint16_t>(0, 32833)));
}

// A release of a button never pressed sends nothing. Each held button sets the bit of its number
// in the mask. Only one position goes out because all three events happen at the same point.
TEST_F(InputLogic, ButtonsMoveThePointerFirstAndIgnoreUnpairedReleases) {
  handler.mouse_button(2, false, 600, 300);  // never pressed
  EXPECT_TRUE(sink.events.empty());
  handler.mouse_button(4, true, 600, 300);
  handler.mouse_button(5, true, 600, 300);
  EXPECT_EQ(handler.buttons(), (1u << 4) | (1u << 5));
  handler.mouse_button(4, false, 600, 300);
  EXPECT_EQ(sink.events, (std::vector<SeenInput>{{TESK_INPUT_BUTTON, 4, true, 0, 0},
                                            {TESK_INPUT_BUTTON, 5, true, 0, 0},
                                            {TESK_INPUT_BUTTON, 4, false, 0, 0}}));
  EXPECT_EQ(sink.positions.size(), 1u);
}

// Raw motion is halved to stream pixels, and fractions carry over. (1,-1) becomes (0.5,-0.5),
// which sends nothing; the second (1,-1) completes (1,-1). The burst (3,2)+(4,0) = (7,2) becomes
// (3.5,1), so (3,1) is sent and 0.5 is kept.
TEST_F(InputLogic, RelativeMotionScalesToStreamPixelsAndCarriesFractions) {
  view.g.width = 200;
  view.g.stream_width = 100;  // scale 0.5
  handler.set_relative(true);
  EXPECT_TRUE(handler.capture_active());
  handler.raw_motion(1, -1);
  handler.flush_relative();
  EXPECT_TRUE(sink.events.empty());
  handler.raw_motion(1, -1);
  handler.flush_relative();
  handler.raw_motion(3, 2);
  handler.raw_motion(4, 0);  // a burst goes out as one event
  handler.flush_relative();
  EXPECT_EQ(sink.events, (std::vector<SeenInput>{{TESK_INPUT_MOTION, 0, false, 1, -1}, {TESK_INPUT_MOTION, 0, false, 3, 1}}));
  handler.mouse_abs(600, 300);  // absolute moves are off in relative mode
  EXPECT_TRUE(sink.positions.empty());
}

// Motion is dropped both before relative mode is on and after the focus is lost, so the only event
// is the RELEASE_ALL from losing focus.
TEST_F(InputLogic, RelativeMotionOutsideTheCaptureIsDropped) {
  handler.raw_motion(10, 10);
  handler.flush_relative();
  handler.set_relative(true);
  handler.on_focus(false);
  EXPECT_FALSE(handler.capture_active());
  handler.raw_motion(10, 10);
  handler.flush_relative();
  EXPECT_EQ(sink.events, (std::vector<SeenInput>{{TESK_INPUT_RELEASE_ALL, 0, false, 0, 0}}));
  handler.on_focus(true);
  EXPECT_TRUE(handler.capture_active());  // relative mode comes back with the focus
}

}  // namespace
