// Command-line parsing: options in any order, the host with an optional port.
#include "app/config/command_line.h"

#include "system/text.h"

#include <tesk.h>

#include <cstring>

namespace {

// Returned by app_usage, and so also the message for a help request.
const char16_t kUsage[] =
    u"zavizuviru <host|ABCD-EFGH>[:port] [--pin PIN-or-password] [--resolution match|mac|WxH]\n"
    u"          [--fps N|match] [--bitrate-kbps N] [--codec hevc|h264] [--no-audio] [--fullscreen]\n"
    u"zavizuviru --play <file.hevc> [fps]\n"
    u"\n"
    u"Hotkeys (Ctrl+Alt+Shift + ...): F fullscreen/windowed, S stats, M relative mouse,\n"
    u"R resolution/frame rate menu, B show/hide the floating button, Q quit.";

// Space and the C white-space controls tab, newline, vertical tab, form feed and carriage return.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A whole base-10 number (leading white space and a sign allowed, nothing after
// the digits) within [lo, hi].
bool number_in(const std::string &text, long lo, long hi, long *out) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Empty text or a lone sign is not a number.
  if (i == text.size()) return false;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    // Stops long long from overflowing: a 13-digit value fails here, whatever the range.
    if (v > 1000000000000LL) return false;  // far beyond every range used
  }
  if (negative) v = -v;
  // Examples: " +80" gives 80, "-0" gives 0, "80x" fails at the x.
  if (v < lo || v > hi) return false;
  *out = long(v);
  return true;
}

std::string ascii_lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

}  // namespace

// Every AppOptions, copies included, wipes its own PIN when destroyed.
AppOptions::~AppOptions() { wipe_text(&pin); }

std::u16string app_usage() { return kUsage; }

bool app_parse_command_line(const std::vector<std::string> &args, AppOptions *o, std::u16string *message) {
  auto fail = [&](std::u16string text) {
    *message = std::move(text);
    return false;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    const bool has_next = i + 1 < args.size();
    const std::u16string missing = u"Missing value for " + to_wide(a);
    long n = 0;
    if (a == "--pin") {
      if (!has_next) return fail(missing);
      std::u16string pin = to_wide(args[++i]);
      // The old PIN is wiped before the assignment, so a repeated --pin leaves no earlier text
      // behind.
      wipe_text(&o->pin);
      o->pin.assign(pin);  // a copy, so the temporary can be wiped
      wipe_text(&pin);
      o->has_pin = true;
    } else if (a == "--port") {
      // When has_next is false the ++i is skipped by short-circuit, and the whole parse fails.
      if (!has_next || !number_in(args[++i], 1, 65535, &n)) return fail(u"--port expects 1..65535");
      o->port = int32_t(n);
    } else if (a == "--fps") {
      int fps = 0;
      if (!has_next || !fps_parse(to_wide(args[++i]), &fps)) return fail(u"--fps expects 1..1000 or match");
      o->stream.fps = fps;
      o->fps_given = true;
    } else if (a == "--resolution") {
      // Parsed into a copy, so a rejected value leaves o->stream untouched.
      StreamSettings s = o->stream;
      if (!has_next || !resolution_parse(to_wide(args[++i]), &s))
        return fail(u"--resolution expects match, mac or WxH (even, 320..8192), e.g. 1920x1080");
      o->stream = s;
      o->resolution_given = true;
    } else if (a == "--bitrate-kbps") {
      if (!has_next || !number_in(args[++i], 100, 2000000, &n)) return fail(u"--bitrate-kbps expects 100..2000000");
      o->bitrate_kbps = int32_t(n);
    } else if (a == "--codec") {
      if (!has_next) return fail(missing);
      const std::string v = ascii_lower(args[++i]);
      // Case-insensitive; the numbers are the ones AppOptions::codec uses.
      if (v == "hevc" || v == "h265") o->codec = 1;
      else if (v == "h264" || v == "avc") o->codec = 2;
      else return fail(u"--codec expects hevc or h264");
    } else if (a == "--no-audio") {
      o->audio = false;
    } else if (a == "--fullscreen") {
      o->fullscreen = true;
    } else if (a == "--windowed") {
      o->fullscreen = false;
    } else if (a == "--play") {
      if (!has_next) return fail(missing);
      o->play = true;
      o->play_file = args[++i];
      // The frame rate is optional: "--play a.hevc 30" sets 30, but with "2000" the value is left
      // for the next pass and becomes the host argument.
      if (i + 1 < args.size() && !args[i + 1].empty() && number_in(args[i + 1], 1, 1000, &n)) {
        o->play_fps = int32_t(n);
        ++i;
      }
    } else if (a == "--help" || a == "-h" || a == "/?") {
      return fail(app_usage());
    } else if (!a.empty() && a[0] == '-') {
      return fail(u"Unknown option " + to_wide(a));
    } else if (!o->host.empty()) {
      return fail(u"Unexpected argument " + to_wide(a));
    } else {
      const size_t colon = a.find(':');
      // Exactly one colon splits off a port ("pc:5000" gives host "pc"); two or more colons are
      // taken as IPv6 and kept whole.
      if (colon != std::string::npos && a.find(':', colon + 1) == std::string::npos) {
        if (!number_in(a.substr(colon + 1), 1, 65535, &n)) return fail(u"Bad port in " + to_wide(a));
        o->host = to_wide(a.substr(0, colon));
        // A --port seen earlier wins over the suffix, and a --port seen later overwrites it.
        if (o->port == 0) o->port = int32_t(n);
      } else {
        o->host = to_wide(a);
      }
    }
  }
  return true;
}

void app_scrub_pin_arguments(int argc, char **argv) {
  // Walks the arguments as the parser does, so only a value it took as the PIN is wiped.
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    const std::string a = argv[i];
    const bool has_next = i + 1 < argc && argv[i + 1] != nullptr;
    if (a == "--pin") {
      // Wiped in place in argv, without moving any argument.
      if (has_next) tesk_secure_wipe(argv[i + 1], std::strlen(argv[i + 1]));
      // Skipped even without a value; the loop then ends.
      ++i;
    } else if (a == "--port" || a == "--fps" || a == "--resolution" || a == "--bitrate-kbps" || a == "--codec") {
      // The value is skipped so that a value spelled "--pin" is not wiped as a PIN option.
      ++i;
    } else if (a == "--play") {
      ++i;
      long n = 0;
      // The same optional frame-rate test as the parser, so both walks stay in step.
      if (i + 1 < argc && argv[i + 1] != nullptr && argv[i + 1][0] != 0 && number_in(argv[i + 1], 1, 1000, &n)) ++i;
    }
  }
}

std::u16string host_with_port(const std::u16string &host, int port) {
  std::string p = std::to_string(port);
  const std::u16string port_text(p.begin(), p.end());
  const size_t first = host.find(u':');
  // Two or more colons mark an IPv6 literal.
  const bool v6 = first != std::u16string::npos && host.find(u':', first + 1) != std::u16string::npos;
  const bool bracketed = !host.empty() && host.front() == u'[';
  // "fe80::1" and 5000 give "[fe80::1]:5000"; an already bracketed "[fe80::1]" and a plain "pc"
  // just get ":5000".
  if (v6 && !bracketed) return u"[" + host + u"]:" + port_text;
  return host + u":" + port_text;
}
