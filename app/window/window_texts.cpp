// Screen window and menu texts, built from plain values.
#include "app/window/window_texts.h"

#include <cstdio>
#include <string>

namespace {

// Widens each byte to one UTF-16 unit, which is right only for ASCII input such as the digits
// std::to_string gives.
const char16_t kSep[] = u" \u2014 ";  // space, em dash, space

std::u16string ascii(const std::string &s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

std::u16string screen_label(int screen) {
  if (screen == 0) return u"Main screen";
  // Shown one-based, so screen 1 reads "Screen 2".
  return u"Screen " + ascii(std::to_string(screen + 1));
}

namespace stream_detail {
std::u16string size_text(int width, int height) {
  return ascii(std::to_string(width) + "x" + std::to_string(height));
}
}  // namespace stream_detail

std::u16string window_title(const std::u16string &display_name, int screen, const std::u16string &status,
                            int stream_width, int stream_height, int stream_fps, bool connected,
                            const std::u16string &path_text) {
  std::u16string t = u"ZaviZuviru";
  t += kSep;
  t += display_name;
  if (screen != 0) {
    t += kSep;
    t += screen_label(screen);
  }
  // A non-empty status replaces the stream details. Without one, the size and rate show only once
  // stream_width is non-zero, and the path shows only while connected.
  if (!status.empty()) {
    t += kSep;
    t += status;
  } else if (stream_width != 0) {
    t += kSep;
    t += stream_detail::size_text(stream_width, stream_height);
    t += u" @ ";
    t += ascii(std::to_string(stream_fps));
    if (connected) {
      t += kSep;
      t += path_text;
    }
  }
  return t;
}

std::u16string bitrate_label(uint32_t kbps) {
  if (kbps == 0) return u"Auto (host default)";
  std::string s = std::to_string(kbps / 1000);
  // The remainder is the fraction in thousandths: 1050 gives rest 50, printed "050" and trimmed to
  // "05", so the label is "1.05 Mbps". frac fits because rest is always below 1000.
  uint32_t rest = kbps % 1000;
  if (rest != 0) {
    char frac[4];
    std::snprintf(frac, sizeof frac, "%03u", rest);
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return ascii(s + " Mbps");
}

std::u16string rtt_text(uint64_t rtt_us) {
  if (rtt_us == 0) return {};
  char buf[32];
  // Up to 9999 us the value gets one decimal place, so 1234 gives "1.2". Above that it is rounded
  // to whole milliseconds, so 12600 gives (12600 + 500) / 1000 = 13.
  if (rtt_us <= 9999)
    std::snprintf(buf, sizeof buf, " \u00b7 %.1f ms", static_cast<double>(rtt_us) / 1000.0);
  else
    std::snprintf(buf, sizeof buf, " \u00b7 %llu ms", static_cast<unsigned long long>((rtt_us + 500) / 1000));
  // buf is UTF-8 (the middle dot): widen it properly.
  std::u16string out;
  // Every byte other than the middle-dot pair is ASCII and widens one to one.
  for (const char *p = buf; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == 0xC2 && static_cast<unsigned char>(p[1]) == 0xB7) {
      out += u'\u00b7';
      ++p;
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}
