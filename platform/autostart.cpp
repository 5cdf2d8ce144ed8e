/*
 * Builds, parses, writes, reads and removes a desktop-entry autostart file for one program.
 * desktop_exec_for quotes and escapes an absolute path into an Exec value, and
 * desktop_exec_arguments undoes both layers, so an Exec written here splits back into one argument
 * equal to the path. write_autostart_entry rejects a name or path that cannot sit on one line,
 * then writes the whole entry atomically. read_autostart_exec reads the file under a size cap and
 * returns the Exec of a [Desktop Entry] group that is not hidden.
 */
#include "platform/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/private_file.h"

namespace platform {
namespace {

constexpr size_t kMaxEntrySize = 65536;

bool valid_utf8_without_controls(const std::string &s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = uint8_t(s[i]);
    // Rejects C0 controls and DEL, newline among them, so a checked value can never start a new
    // line in the entry.
    if (b < 0x20 || b == 0x7F) return false;
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    uint32_t cp, min;
    // Lead bytes 0xC0, 0xC1, 0xF5 and above, and stray continuation bytes fall to the final else;
    // min then catches overlong forms, e.g. E0 80 80 decodes to 0, below 0x800.
    if (b >= 0xC2 && b <= 0xDF) extra = 1, cp = b & 0x1F, min = 0x80;
    else if (b >= 0xE0 && b <= 0xEF) extra = 2, cp = b & 0x0F, min = 0x800;
    else if (b >= 0xF0 && b <= 0xF4) extra = 3, cp = b & 0x07, min = 0x10000;
    else return false;
    // The bytes after the lead must cover all continuation bytes; i is below size here, so the
    // subtraction cannot wrap.
    if (s.size() - i - 1 < extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      auto c = uint8_t(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x80 && cp <= 0x9F) return false;  // C1 controls
    i += extra + 1;
  }
  return true;
}

// The escapes of a string value in a desktop file.
std::string unescape_value(const std::string &v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // A lone backslash at the very end is copied unchanged.
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    char c = v[++i];
    switch (c) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      // Unknown escapes keep their backslash, so quoting escapes such as \$ reach the quote parser
      // in desktop_exec_arguments intact.
      default: out += '\\', out += c; break;
    }
  }
  return out;
}

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

std::string desktop_exec_for(const std::string &program) {
  if (program.empty() || program[0] != '/' || !valid_utf8_without_controls(program)) return {};
  // Inside double quotes a backslash escapes ", `, $ and itself; "%" is a
  // field code everywhere and doubles. Then the value's own escapes double
  // every backslash once more.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  // Example: /a$b becomes "/a\$b" after quoting and "/a\\$b" after this doubling; unescape_value
  // and the quote parser in desktop_exec_arguments turn it back into /a$b.
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

bool desktop_exec_arguments(const std::string &exec, std::vector<std::string> *argv) {
  const std::string s = unescape_value(exec);
  std::vector<std::string> args;
  std::string cur;
  bool in_arg = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A quoted part joins any text touching it into one argument, and an empty pair "" still gives
    // an empty argument because in_arg is set.
    if (c == '"') {
      in_arg = true;
      for (++i;; ++i) {
        if (i >= s.size()) return false;
        if (s[i] == '"') break;
        // A backslash before any other character stays in the argument.
        if (s[i] == '\\' && i + 1 < s.size() &&
            (s[i + 1] == '"' || s[i + 1] == '`' || s[i + 1] == '$' || s[i + 1] == '\\'))
          ++i;
        cur += s[i];
      }
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_arg) args.push_back(cur);
      cur.clear();
      in_arg = false;
    } else {
      in_arg = true;
      cur += c;
    }
  }
  if (in_arg) args.push_back(cur);
  // The %% pairs collapse last, after the quotes are gone: /x%y was written as /x%%y and comes
  // back as /x%y, while a single % stays as it is.
  for (auto &a : args) {
    std::string plain;
    for (size_t i = 0; i < a.size(); ++i) {
      plain += a[i];
      if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
    }
    a = plain;
  }
  if (argv) *argv = std::move(args);
  return true;
}

bool write_autostart_entry(const std::string &file, const std::string &name, const std::string &program) {
  std::string exec = desktop_exec_for(program);
  // Checking the name keeps a newline or other control out of the Name line, where it could add
  // keys to the entry.
  if (exec.empty() || name.empty() || !valid_utf8_without_controls(name)) return false;
  if (!make_private_dirs(parent_dir(file))) return false;
  std::string text = "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n";
  return write_file_atomic(file, text.data(), text.size());
}

bool read_autostart_exec(const std::string &file, std::string *exec) {
  std::vector<uint8_t> bytes;
  if (!read_file_capped(file, kMaxEntrySize, &bytes)) return false;
  std::string text(bytes.begin(), bytes.end());
  bool in_entry = false, hidden = false, have_exec = false;
  std::string found;
  size_t pos = 0;
  // Using <= gives the text after the last newline, even when empty, its own pass; pos then moves
  // past the end and the loop stops.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Any other group header ends the entry, so keys in later groups are ignored; a later
      // [Desktop Entry] header enters it again.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    size_t eq = line.find('=');
    if (!in_entry || eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    // A repeated key overrides the earlier one, for Exec and Hidden alike.
    if (key == "Exec") found = value, have_exec = true;
    if (key == "Hidden") hidden = value == "true";
  }
  // Hidden=true hides the entry even when it has an Exec.
  if (!have_exec || hidden) return false;
  if (exec) *exec = found;
  return true;
}

// An absent file counts as removed; any other unlink error gives false.
bool remove_autostart_entry(const std::string &file) { return unlink(file.c_str()) == 0 || errno == ENOENT; }

}  // namespace platform
