// client.ini's settings, preferences and screen placement: the records that
// carry them, the text forms of their values, and their readers and writers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#ifndef ZZ_HAVE_BUTTON_POS
#define ZZ_HAVE_BUTTON_POS
// The floating button's place in ten-thousandths (0..10000 each) of the client
// area's free room.
struct ButtonPos {
  int32_t x = 5000;
  int32_t y = 0;
  bool operator==(const ButtonPos &) const = default;
};
#endif

// The requested shape of a stream.
struct StreamSettings {
  uint8_t mode = 0;    // 0 match this PC's monitor, 1 keep the host Mac's own, 2 the size below
  int32_t width = 0;   // mode 2 only
  int32_t height = 0;  // mode 2 only
  int32_t fps = 0;     // 0 = the monitor's refresh rate
  bool operator==(const StreamSettings &) const = default;
};

inline constexpr int kButtonPosCount = 4;  // one per host screen index 0..3

// The persisted preferences.
struct AppPrefs {
  int32_t bitrate_kbps = 0;  // 0 = the host's default
  bool mute = false;
  bool host_audio = true;
  bool button_visible = true;
  bool intro_shown = false;
  std::array<ButtonPos, kButtonPosCount> button_pos{};
  bool prefer_direct = true;
  bool allow_relay = true;
  bool swap_ctrl_cmd = false;
  bool operator==(const AppPrefs &) const = default;
};

struct IRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const IRect &) const = default;
};

// The remembered state of an added host screen 1..3.
struct ScreenPlacement {
  bool has_window = false;  // window holds a valid rectangle
  std::u16string monitor;   // the monitor's device name; empty = none
  IRect window;             // windowed rectangle in screen coordinates
  bool fullscreen = false;
  StreamSettings stream;
};

// Everything app_load_settings returns. The PIN texts are wiped when the
// record goes away.
struct SavedSettings {
  SavedSettings() = default;
  SavedSettings(const SavedSettings &) = default;
  SavedSettings &operator=(const SavedSettings &) = default;
  ~SavedSettings();

  std::u16string host;  // old [connection] host
  std::u16string pin;   // old [connection] pin
  int32_t port = 0;
  uint32_t host_id = 0;
  std::u16string last;                   // key code of the last host
  std::map<uint32_t, std::u16string> pins;  // old [pins], by host id
  StreamSettings stream;
  AppPrefs prefs;
};

// Overwrites a text's characters before it is freed or reused.
void wipe_text(std::u16string *text);

// Value forms. Trimmed = spaces and tabs removed at both ends; lowered = only
// ASCII A-Z turned to a-z.

// "match"/"auto"/"pc" -> mode 0; "mac"/"host"/"physical" -> mode 1; else WxH
// split at the first "x", "*" or U+00D7, each side trimmed, 1-9 digits,
// 320..8192 and even -> mode 2. fps is never written; a rejected text writes nothing.
bool resolution_parse(const std::u16string &text, StreamSettings *out);
// "match"/"auto"/"pc" -> 0; 1-9 digits with a value 1..1000 -> that value.
bool fps_parse(const std::u16string &text, int *out);
// "1"/"true"/"yes"/"on" true, "0"/"false"/"no"/"off" false, else fallback.
bool ini_bool(const std::u16string &text, bool fallback);
// Four comma-separated fields, each trimmed, an optional "-" and 1-9 digits of
// magnitude at most 100000; left < right, top < bottom, sides at most 32767.
bool rect_parse(const std::u16string &text, IRect *out);
std::u16string rect_to_string(const IRect &rect);
// The entries of a section read (key=value, each ended by a NUL, the list by an
// empty entry; at most count characters looked at): "host_" and 8 hex digits
// with a non-empty value, keyed by those digits; later entries win.
std::map<uint32_t, std::u16string> pin_section_parse(const char16_t *buffer, size_t count);

// The written forms.
std::u16string resolution_text(const StreamSettings &stream);  // "match", "mac" or WxH
std::u16string fps_text(int fps);                              // "match" below 1
std::u16string bitrate_text(int kbps);                         // "auto" for 0
int bitrate_parse(const std::u16string &text);                 // 500..500000, else 0
ButtonPos button_pos_parse(const std::u16string &text);        // {5000, 0} when bad
std::u16string button_pos_text(ButtonPos pos);                 // each clamped to 0..10000

// Readers: every value from client.ini, defaults for whatever is missing or
// does not fit its form (and for everything without a settings folder).
SavedSettings app_load_settings();
// n = 1..3; any other n gives an empty placement.
ScreenPlacement app_load_screen(int n);

// Writers: each call's keys written in one replacement of the file (readers
// see all of them or none); nothing without a settings folder.
void app_save_prefs(const AppPrefs &prefs);
void app_save_stream_settings(const StreamSettings &stream);
void app_save_screen(int n, const ScreenPlacement &placement);
// The old [connection] keys: host, port, host_id. A PIN is never written: the
// old pin key is only deleted.
void app_save_settings(const SavedSettings &settings);

// The name this PC gives itself when pairing and connecting (UTF-8, at most 63 bytes).
std::string app_computer_name();

// The event type that announces changed preferences ("ZaviZuviru.ClientPrefsChanged"):
// registered on the first call, the same number afterwards. A window that gets it
// reads the preferences again.
int app_prefs_changed_msg();
