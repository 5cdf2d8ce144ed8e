// client.ini's value forms, and the readers and writers of its settings.
#include "app/config/settings.h"

#include "app/config/client_ini.h"
#include "system/sysinfo.h"

#include <QEvent>

#include <tesk.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace {

using u16view = std::u16string_view;

// Character limits handed to client_ini_string as the chars argument of each read.
// kPinSectionChars also caps the joined [pins] buffer in app_load_settings.
constexpr size_t kBoolChars = 16;
constexpr size_t kStreamChars = 64;
constexpr size_t kPositionChars = 32;
constexpr size_t kTextChars = 256;
constexpr size_t kLastChars = 32;
constexpr size_t kScreenTextChars = 128;
constexpr size_t kPinSectionChars = 32768;

// Only space and tab count as blank. CR, LF and other whitespace stay, so trim leaves them in
// place.
bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

// Narrows a view, so the result points into the caller's text and must not outlive it. An
// all-blank text becomes empty.
u16view trim(u16view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Only ASCII A-Z change. Other characters, including U+00D7, pass through untouched, so every
// keyword compare in this file is ASCII-only.
std::u16string lowered(u16view s) {
  std::u16string out(s);
  for (char16_t &c : out)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return out;
}

// 1 to max_digits decimal digits and nothing else; the value, or -1.
int64_t digits_value(u16view s, size_t max_digits) {
  if (s.empty() || s.size() > max_digits) return -1;
  int64_t v = 0;
  for (char16_t c : s) {
    if (c < u'0' || c > u'9') return -1;
    v = v * 10 + (c - u'0');
  }
  return v;
}

bool is_hex(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Exactly 8 hex digits of either case; the value, or nullopt.
std::optional<uint32_t> hex8(u16view s) {
  if (s.size() != 8) return std::nullopt;
  uint32_t v = 0;
  for (char16_t c : s) {
    if (!is_hex(c)) return std::nullopt;
    v = v * 16 + uint32_t(c <= u'9' ? c - u'0' : (c | 0x20) - u'a' + 10);
  }
  return v;
}

// to_string yields only ASCII digits and '-', so widening each char to char16_t one by one is
// exact.
std::u16string dec(int64_t v) {
  std::string s = std::to_string(v);
  return std::u16string(s.begin(), s.end());
}

// Fills from the last digit back, taking the low four bits each step. The text is always 8
// lowercase digits with leading zeros: 0x1a gives "0000001a", which hex8 reads back to the same
// value.
std::u16string hex8_text(uint32_t v) {
  static const char16_t kDigits[] = u"0123456789abcdef";
  std::u16string out(8, u'0');
  for (int i = 7; i >= 0; --i, v >>= 4) out[size_t(i)] = kDigits[v & 15];
  return out;
}

// The empty default means a missing key reads as an empty string.
std::u16string read(const char *section, const char *key, size_t chars) {
  return client_ini_string(section, key, u"", chars);
}
// The fallback is passed as the default text "1" or "0", so a missing key gives it. Unrecognised
// text also gives it, through ini_bool.
bool read_bool(const char *section, const char *key, bool fallback) {
  return ini_bool(client_ini_string(section, key, fallback ? u"1" : u"0", kBoolChars), fallback);
}
// The keys of one save, written together in one replacement of the file.
class Save {
 public:
  void write(std::string_view section, std::string_view key, std::u16string value) {
    changes_.push_back({section, key, std::move(value)});
  }
  // An erase is a change whose value is nullopt.
  void erase(std::string_view section, std::string_view key) { changes_.push_back({section, key, std::nullopt}); }
  void write_bool(std::string_view section, std::string_view key, bool v) { write(section, key, v ? u"1" : u"0"); }
  // commit does not clear changes_, so a second call hands the same list over again.
  void commit() const { client_ini_write_all(changes_); }

 private:
  std::vector<ClientIniChange> changes_;
};

// Both keys default to "match". A resolution text that resolution_parse rejects leaves mode 0; for
// example, "1365x768" is rejected for its odd width. A rejected fps leaves fps at 0.
StreamSettings read_stream(const char *section) {
  StreamSettings s;
  resolution_parse(client_ini_string(section, "resolution", u"match", kStreamChars), &s);
  int fps = 0;
  if (fps_parse(client_ini_string(section, "fps", u"match", kStreamChars), &fps)) s.fps = fps;
  return s;
}

// One key per host screen index, in ButtonPos slot order. The array size is kButtonPosCount, so
// the list must match that count.
const char *const kPositionKeys[kButtonPosCount] = {"position", "position1", "position2", "position3"};

// For example, 2 gives "screen2".
std::string screen_section(int n) { return "screen" + std::to_string(n); }

}  // namespace

// Only pin and the pins values are wiped before their memory is released; host and last are not.
// Copies are separate strings, and each copy is wiped by its own destructor.
SavedSettings::~SavedSettings() {
  wipe_text(&pin);
  for (auto &[id, text] : pins) wipe_text(&text);
}

// A null pointer is ignored. The wipe covers size() characters from data(), then clear leaves the
// text empty, so wiping twice is harmless.
void wipe_text(std::u16string *text) {
  if (text == nullptr) return;
  if (!text->empty()) tesk_secure_wipe(text->data(), text->size() * sizeof(char16_t));
  text->clear();
}

// Keywords are compared after trim and lowering, so " Match " is mode 0 and "HOST" is mode 1. The
// keyword modes zero width and height.
bool resolution_parse(const std::u16string &text, StreamSettings *out) {
  const u16view t = trim(text);
  const std::u16string low = lowered(t);
  if (low == u"match" || low == u"auto" || low == u"pc" || low == u"mac" || low == u"host" ||
      low == u"physical") {
    out->mode = (low == u"match" || low == u"auto" || low == u"pc") ? 0 : 1;
    out->width = 0;
    out->height = 0;
    return true;
  }
  // The view points into low, which lives until the function returns.
  const u16view l = low;
  // The first x, * or U+00D7 is the split point. "1920 x 1080" splits into "1920 " and " 1080";
  // once trimmed, both are even and in range, so the text gives mode 2. "1920x1080x2" is rejected
  // because its second part holds an 'x'.
  size_t split = l.find_first_of(u"x*\u00D7");
  if (split == u16view::npos) return false;
  const int64_t w = digits_value(trim(l.substr(0, split)), 9);
  const int64_t h = digits_value(trim(l.substr(split + 1)), 9);
  // -1 from digits_value fails here too, being below 320. Odd sizes such as 1081 fail.
  auto ok = [](int64_t v) { return v >= 320 && v <= 8192 && v % 2 == 0; };
  if (!ok(w) || !ok(h)) return false;
  out->mode = 2;
  out->width = int32_t(w);
  out->height = int32_t(h);
  return true;
}

// "0" is rejected because only 1..1000 is accepted; only the keywords give 0. *out is left
// untouched on failure.
bool fps_parse(const std::u16string &text, int *out) {
  const std::u16string low = lowered(trim(text));
  if (low == u"match" || low == u"auto" || low == u"pc") {
    *out = 0;
    return true;
  }
  const int64_t v = digits_value(low, 9);
  if (v < 1 || v > 1000) return false;
  *out = int(v);
  return true;
}

// Empty or unknown text gives the fallback.
bool ini_bool(const std::u16string &text, bool fallback) {
  const std::u16string low = lowered(trim(text));
  if (low == u"1" || low == u"true" || low == u"yes" || low == u"on") return true;
  if (low == u"0" || low == u"false" || low == u"no" || low == u"off") return false;
  return fallback;
}

// *out is written only on success. For example, "-10, 20,1910,1100" gives {-10,20,1910,1100}, with
// sides 1920 and 1080. By contrast, "-", "--5" and "+5" fail in digits_value.
bool rect_parse(const std::u16string &text, IRect *out) {
  int64_t v[4];
  u16view rest = text;
  for (int i = 0; i < 4; ++i) {
    size_t comma = rest.find(u',');
    // Fields 0..2 must be followed by a comma and field 3 must not, so fewer or more than four
    // fields fail.
    if ((i < 3) != (comma != u16view::npos)) return false;
    u16view field = trim(rest.substr(0, comma));
    // For the last field comma is npos, and substr(0, npos) above already took the whole
    // remainder.
    rest = i < 3 ? rest.substr(comma + 1) : u16view();
    bool negative = !field.empty() && field.front() == u'-';
    if (negative) field.remove_prefix(1);
    int64_t m = digits_value(field, 9);
    // The 100000 bound keeps the side differences small and far from int32 limits.
    if (m < 0 || m > 100000) return false;
    v[i] = negative ? -m : m;
  }
  if (!(v[0] < v[2] && v[1] < v[3] && v[2] - v[0] <= 32767 && v[3] - v[1] <= 32767)) return false;
  *out = IRect{int32_t(v[0]), int32_t(v[1]), int32_t(v[2]), int32_t(v[3])};
  return true;
}

// Any rect that passed rect_parse's checks reads back unchanged through rect_parse.
std::u16string rect_to_string(const IRect &r) {
  return dec(r.left) + u"," + dec(r.top) + u"," + dec(r.right) + u"," + dec(r.bottom);
}

// Walks NUL-ended entries. An empty entry (a NUL at the start or two in a row) ends the list, and
// count stops the walk even without one. The "host_" prefix is case-sensitive because the key is
// not lowered. For example, "host_0000abcd= 1234 " gives id 0xabcd with value "1234".
std::map<uint32_t, std::u16string> pin_section_parse(const char16_t *buffer, size_t count) {
  std::map<uint32_t, std::u16string> out;
  if (buffer == nullptr) return out;
  size_t i = 0;
  while (i < count && buffer[i] != 0) {
    size_t end = i;
    while (end < count && buffer[end] != 0) ++end;
    const u16view entry(buffer + i, end - i);
    // Skips the NUL. When end reached count, i passes count and the loop ends.
    i = end + 1;
    const size_t eq = entry.find(u'=');
    if (eq == u16view::npos) continue;
    const u16view key = trim(entry.substr(0, eq));
    const u16view value = trim(entry.substr(eq + 1));
    // 13 = 5 for "host_" plus 8 hex digits. Entries without '=' or with an empty value are also
    // skipped.
    if (key.size() != 13 || key.substr(0, 5) != u"host_" || value.empty()) continue;
    std::optional<uint32_t> id = hex8(key.substr(5));
    if (!id) continue;
    // A repeated id keeps the later value, and the earlier text is wiped before it is replaced.
    std::u16string &slot = out[*id];
    wipe_text(&slot);
    slot.assign(value);
  }
  return out;
}

// Any mode other than 1 or 2 is written as "match". Mode 2 prints the sizes unchecked; a size
// outside resolution_parse's rules falls back to mode 0 on the next read.
std::u16string resolution_text(const StreamSettings &s) {
  if (s.mode == 1) return u"mac";
  if (s.mode == 2) return dec(s.width) + u"x" + dec(s.height);
  return u"match";
}

// An fps above 1000 is written as digits, but fps_parse rejects it on reading, which leaves 0.
std::u16string fps_text(int fps) { return fps < 1 ? u"match" : dec(fps); }

std::u16string bitrate_text(int kbps) { return kbps == 0 ? u"auto" : dec(kbps); }

// Anything outside 500..500000, non-digit text included, becomes 0, the same as "auto". For
// example, "250" gives 0 and "8000" gives 8000.
int bitrate_parse(const std::u16string &text) {
  const std::u16string low = lowered(trim(text));
  if (low == u"auto" || low == u"default" || low == u"host" || low == u"0") return 0;
  const int64_t v = digits_value(low, 9);
  return (v >= 500 && v <= 500000) ? int(v) : 0;
}

ButtonPos button_pos_parse(const std::u16string &text) {
  const ButtonPos home{};
  const size_t comma = text.find(u',');
  if (comma != std::u16string::npos) {
    const int64_t x = digits_value(trim(u16view(text).substr(0, comma)), 6);
    const int64_t y = digits_value(trim(u16view(text).substr(comma + 1)), 6);
    if (x < 0 || y < 0 || x > 10000 || y > 10000) return home;
    return ButtonPos{int32_t(x), int32_t(y)};
  }
  const int64_t v = digits_value(trim(text), 6);
  if (v < 0 || v > 1000) return home;
  return ButtonPos{int32_t(v * 10), 0};
}

// Always the two-number form, so a single-number text is rewritten that way at the next save.
std::u16string button_pos_text(ButtonPos pos) {
  return dec(std::clamp(pos.x, 0, 10000)) + u"," + dec(std::clamp(pos.y, 0, 10000));
}

// Each key is read on its own, so a bad value resets only its own field.
SavedSettings app_load_settings() {
  SavedSettings s;
  if (client_ini_path().empty()) return s;
  s.host = read("connection", "host", kTextChars);
  s.pin = read("connection", "pin", kTextChars);
  const int port = client_ini_int("connection", "port", 0);
  // An out-of-range port becomes 0, which app_save_settings treats as absent and erases.
  s.port = (port >= 0 && port <= 65535) ? port : 0;
  // A missing or malformed host_id becomes 0, which is likewise erased on save.
  s.host_id = hex8(read("connection", "host_id", kTextChars)).value_or(0);
  s.last = read("connection", "last", kLastChars);

  // The section as one buffer of NUL-ended entries, cut like a section read.
  std::u16string buffer;
  for (std::u16string &line : client_ini_section("pins")) {
    buffer += line;
    buffer += u'\0';
    // Each line is wiped once copied, so no PIN text stays in the strings client_ini_section
    // returned.
    wipe_text(&line);
  }
  // After the lines the buffer ends in a NUL, and the added NUL makes an empty entry that ends the
  // list, e.g. "a=1\0b=2\0\0". If the text was cut, the added NUL ends the cut entry instead.
  if (buffer.size() > kPinSectionChars - 2) buffer.resize(kPinSectionChars - 2);
  buffer += u'\0';
  s.pins = pin_section_parse(buffer.data(), buffer.size());
  // Wiped after parsing because it holds every PIN value.
  wipe_text(&buffer);

  s.stream = read_stream("stream");
  AppPrefs &p = s.prefs;
  p.bitrate_kbps = bitrate_parse(client_ini_string("stream", "bitrate", u"auto", kStreamChars));
  p.mute = read_bool("audio", "mute", false);
  p.host_audio = read_bool("audio", "host_audio", true);
  p.button_visible = read_bool("button", "visible", true);
  p.intro_shown = read_bool("button", "intro_shown", false);
  for (int i = 0; i < kButtonPosCount; ++i)
    p.button_pos[size_t(i)] = button_pos_parse(client_ini_string("button", kPositionKeys[i], u"5000,0", kPositionChars));
  p.prefer_direct = read_bool("connection", "prefer_direct", true);
  p.allow_relay = read_bool("connection", "allow_relay", true);
  p.swap_ctrl_cmd = read_bool("keyboard", "swap_ctrl_cmd", false);
  return s;
}

ScreenPlacement app_load_screen(int n) {
  ScreenPlacement out;
  // With n outside 1..3 or without a settings folder: no monitor, no window, not fullscreen,
  // stream mode 0.
  if (n < 1 || n > 3 || client_ini_path().empty()) return out;
  const std::string sec = screen_section(n);
  std::u16string monitor = client_ini_string(sec, "monitor", u"", kScreenTextChars);
  // A blank monitor text stays empty, meaning none. A non-blank one is kept untrimmed.
  if (!trim(monitor).empty()) out.monitor = monitor;
  // On failure has_window is false and window keeps its zero default.
  out.has_window = rect_parse(client_ini_string(sec, "window", u"", kScreenTextChars), &out.window);
  out.fullscreen = ini_bool(client_ini_string(sec, "fullscreen", u"0", kBoolChars), false);
  out.stream = read_stream(sec.c_str());
  return out;
}

void app_save_prefs(const AppPrefs &p) {
  Save save;
  save.write("stream", "bitrate", bitrate_text(p.bitrate_kbps));
  save.write_bool("audio", "mute", p.mute);
  save.write_bool("audio", "host_audio", p.host_audio);
  save.write_bool("button", "visible", p.button_visible);
  save.write_bool("button", "intro_shown", p.intro_shown);
  save.write_bool("connection", "prefer_direct", p.prefer_direct);
  save.write_bool("connection", "allow_relay", p.allow_relay);
  save.write_bool("keyboard", "swap_ctrl_cmd", p.swap_ctrl_cmd);
  for (int i = 0; i < kButtonPosCount; ++i)
    save.write("button", kPositionKeys[i], button_pos_text(p.button_pos[size_t(i)]));
  save.commit();
}

void app_save_stream_settings(const StreamSettings &s) {
  Save save;
  save.write("stream", "resolution", resolution_text(s));
  save.write("stream", "fps", fps_text(s.fps));
  save.commit();
}

// An empty monitor or a missing window erases its key rather than writing an empty one, so
// app_load_screen reads both back as none.
void app_save_screen(int n, const ScreenPlacement &p) {
  if (n < 1 || n > 3) return;
  const std::string sec = screen_section(n);
  Save save;
  if (p.monitor.empty()) save.erase(sec, "monitor");
  else save.write(sec, "monitor", p.monitor);
  if (p.has_window) save.write(sec, "window", rect_to_string(p.window));
  else save.erase(sec, "window");
  save.write_bool(sec, "fullscreen", p.fullscreen);
  save.write(sec, "resolution", resolution_text(p.stream));
  save.write(sec, "fps", fps_text(p.stream.fps));
  save.commit();
}

// Only [connection] keys are touched; stream, preferences, pins and last are left as they are.
// host is written even when empty.
void app_save_settings(const SavedSettings &s) {
  Save save;
  save.write("connection", "host", s.host);
  // A PIN is never stored in the clear: an old one is only removed.
  save.erase("connection", "pin");
  if (s.port == 0) save.erase("connection", "port");
  else save.write("connection", "port", dec(s.port));
  if (s.host_id == 0) save.erase("connection", "host_id");
  else save.write("connection", "host_id", hex8_text(s.host_id));
  save.commit();
}

std::string app_computer_name() { return sysinfo::computer_name_utf8(); }

// The function-local static is set up once, thread-safely, on the first call. Every later call
// returns the same number.
int app_prefs_changed_msg() {
  static const int type = QEvent::registerEventType();
  return type;
}
