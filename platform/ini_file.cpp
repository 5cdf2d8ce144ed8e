// Private-profile files: a line model that reads values and rewrites the lines of changed keys.
#include "platform/ini_file.h"

#include "platform/file_lock.h"
#include "platform/private_file.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>

namespace platform {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

enum class LineKind { Blank, Other, Comment, Section, Key };

// One line: its text without the line end, and the line end itself ("", "\n",
// "\r\n" or "\r"), so the file can be put back together byte for byte.
struct Line {
  std::string_view text;
  std::string_view eol;
  LineKind kind = LineKind::Blank;
  std::string_view name;   // section name or key, trimmed
  std::string_view value;  // key lines: after the first "=", trimmed
};

struct Parsed {
  std::string_view bom;
  std::vector<Line> lines;
};

// Fills a line in place: the parse of a large file builds many of them.
void classify(Line &line, std::string_view text, std::string_view eol) {
  line.text = text;
  line.eol = eol;
  std::string_view t = trim(text);
  if (t.empty()) return;
  if (t.front() == ';') {
    line.kind = LineKind::Comment;
  } else if (t.front() == '[') {
    line.kind = LineKind::Section;
    std::string_view inner = t.substr(1);
    size_t close = inner.find(']');
    line.name = trim(inner.substr(0, close));
  } else if (size_t eq = t.find('='); eq != std::string_view::npos) {
    line.kind = LineKind::Key;
    line.name = trim(t.substr(0, eq));
    line.value = trim(t.substr(eq + 1));
  } else {
    line.kind = LineKind::Other;
  }
}

Parsed parse(std::string_view data) {
  Parsed p;
  if (data.substr(0, kBom.size()) == kBom) {
    p.bom = data.substr(0, kBom.size());
    data.remove_prefix(kBom.size());
  }
  p.lines.reserve(size_t(std::count(data.begin(), data.end(), '\n')) + 1);
  while (!data.empty()) {
    size_t end = data.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      classify(p.lines.emplace_back(), data, {});
      break;
    }
    size_t eol_len = (data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n') ? 2 : 1;
    classify(p.lines.emplace_back(), data.substr(0, end), data.substr(end, eol_len));
    data.remove_prefix(end + eol_len);
  }
  return p;
}

// [first, last) line indexes of the first section with that name; first is the
// header's index. nullopt when there is none.
std::optional<std::pair<size_t, size_t>> find_section(const Parsed &p, std::string_view section) {
  section = trim(section);
  for (size_t i = 0; i < p.lines.size(); ++i) {
    if (p.lines[i].kind != LineKind::Section || !same_name(p.lines[i].name, section)) continue;
    size_t end = i + 1;
    while (end < p.lines.size() && p.lines[end].kind != LineKind::Section) ++end;
    return std::make_pair(i, end);
  }
  return std::nullopt;
}

std::string_view strip_quotes(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

// Length in bytes of the longest prefix that fits in units UTF-16 code units,
// never splitting a well-formed UTF-8 sequence. A stray byte counts as one unit.
size_t prefix_for_units(std::string_view s, size_t units) {
  size_t i = 0, used = 0;
  while (i < s.size()) {
    const uint8_t b = uint8_t(s[i]);
    size_t len = 1;
    if (b >= 0xC2 && b <= 0xF4) {
      size_t want = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      bool ok = i + want <= s.size();
      for (size_t k = 1; ok && k < want; ++k) ok = (uint8_t(s[i + k]) & 0xC0) == 0x80;
      if (ok) len = want;
    }
    const size_t cost = len == 4 ? 2 : 1;
    if (used + cost > units) break;
    used += cost;
    i += len;
  }
  return i;
}

std::string cut(std::string_view v, size_t max_chars) {
  if (max_chars == 0) return std::string(v);
  return std::string(v.substr(0, prefix_for_units(v, max_chars - 1)));
}

// The whole file, or false when it is missing or must not be read.
bool load(const std::string &path, std::vector<uint8_t> *bytes) {
  return read_file_capped(path, kIniMaxFileSize, bytes);
}

std::string_view as_text(const std::vector<uint8_t> &bytes) {
  return std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

std::optional<std::string_view> find_value(const Parsed &p, std::string_view section,
                                           std::string_view key) {
  auto range = find_section(p, section);
  if (!range) return std::nullopt;
  key = trim(key);
  for (size_t i = range->first + 1; i < range->second; ++i) {
    const Line &l = p.lines[i];
    if (l.kind == LineKind::Key && same_name(l.name, key)) return strip_quotes(l.value);
  }
  return std::nullopt;
}

bool has_any(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

const std::string_view kLineBreaks("\r\n\0", 3);

std::mutex &write_mutex() {
  static std::mutex m;
  return m;
}

// The line end new lines get: that of the first line that has one, else LF.
std::string_view file_eol(const Parsed &p) {
  for (const Line &l : p.lines)
    if (!l.eol.empty()) return l.eol;
  return "\n";
}

bool change_allowed(const IniChange &c) {
  const std::string_view section = trim(c.section), key = trim(c.key);
  if (section.empty() || key.empty()) return false;
  if (has_any(section, kLineBreaks) || has_any(section, "]")) return false;
  if (has_any(key, kLineBreaks) || has_any(key, "=[;")) return false;
  return !(c.value && has_any(*c.value, kLineBreaks));
}

// Sets or deletes one key in the file's text (section and key trimmed and
// allowed). False when the text was left alone: a deletion of an absent key.
bool apply_change(std::string *text, std::string_view section, std::string_view key,
                  std::optional<std::string_view> value) {
  Parsed p = parse(*text);
  const std::string_view eol = file_eol(p);
  std::string new_line;
  if (value) new_line.append(key).append("=").append(*value);

  // Index of the line to replace, the lines to drop, or where to insert.
  std::vector<bool> drop(p.lines.size(), false);
  std::optional<size_t> replace;
  std::optional<size_t> insert_after;  // a new key line after this line
  bool append_section = false;
  bool dropped = false;

  if (auto range = find_section(p, section)) {
    size_t last_key = range->first;
    for (size_t i = range->first + 1; i < range->second; ++i) {
      const Line &l = p.lines[i];
      if (l.kind == LineKind::Key || l.kind == LineKind::Other) last_key = i;
      if (l.kind != LineKind::Key || !same_name(l.name, key)) continue;
      if (!value) {
        drop[i] = true;
        dropped = true;
      } else if (!replace) {
        replace = i;
      }
    }
    if (value && !replace) insert_after = last_key;
  } else if (value) {
    append_section = true;
  }
  if (!value && !dropped) return false;

  std::string out;
  out.reserve(text->size() + section.size() + new_line.size() + 8);
  out.append(p.bom);
  auto put_line = [&](std::string_view line_text, std::string_view line_eol) {
    out.append(line_text);
    out.append(line_eol);
  };
  for (size_t i = 0; i < p.lines.size(); ++i) {
    const Line &l = p.lines[i];
    if (drop[i]) continue;
    if (replace && *replace == i) {
      put_line(new_line, l.eol.empty() ? std::string_view() : l.eol);
      continue;
    }
    // A line that ends the file without a line end gets one before new text.
    const bool more_follows = (insert_after && *insert_after == i) ||
                              (append_section && i + 1 == p.lines.size());
    put_line(l.text, (l.eol.empty() && more_follows) ? eol : l.eol);
    if (insert_after && *insert_after == i) put_line(new_line, eol);
  }
  if (append_section) {
    out.append("[").append(section).append("]").append(eol);
    put_line(new_line, eol);
  }
  *text = std::move(out);
  return true;
}

}  // namespace

std::optional<std::string> ini_find(const std::string &path, std::string_view section,
                                    std::string_view key, size_t max_chars) {
  std::vector<uint8_t> data;
  if (!load(path, &data)) return std::nullopt;
  Parsed p = parse(as_text(data));
  std::optional<std::string_view> v = find_value(p, section, key);
  if (!v) return std::nullopt;
  return cut(*v, max_chars);
}

std::string ini_read_string(const std::string &path, std::string_view section, std::string_view key,
                            std::string_view fallback, size_t max_chars) {
  std::optional<std::string> v = ini_find(path, section, key, max_chars);
  return v ? *v : cut(fallback, max_chars);
}

int ini_read_int(const std::string &path, std::string_view section, std::string_view key,
                 int fallback) {
  std::optional<std::string> v = ini_find(path, section, key);
  if (!v) return fallback;
  std::string_view s = trim(*v);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int64_t value = 0;
  size_t digits = 0;
  for (; digits < s.size() && s[digits] >= '0' && s[digits] <= '9'; ++digits) {
    value = value * 10 + (s[digits] - '0');
    if (value > int64_t(INT_MAX) + 1) return 0;
  }
  if (digits == 0) return 0;
  if (negative) value = -value;
  if (value < INT_MIN || value > INT_MAX) return 0;
  return int(value);
}

std::vector<std::string> ini_read_section(const std::string &path, std::string_view section) {
  std::vector<std::string> out;
  std::vector<uint8_t> data;
  if (!load(path, &data)) return out;
  Parsed p = parse(as_text(data));
  auto range = find_section(p, section);
  if (!range) return out;
  for (size_t i = range->first + 1; i < range->second; ++i) {
    const Line &l = p.lines[i];
    if (l.kind == LineKind::Key || l.kind == LineKind::Other) out.emplace_back(trim(l.text));
  }
  return out;
}

bool ini_write(const std::string &path, std::string_view section, std::string_view key,
               std::optional<std::string_view> value) {
  const IniChange change{section, key, value};
  return ini_write_all(path, std::span<const IniChange>(&change, 1));
}

bool ini_write_all(const std::string &path, std::span<const IniChange> changes) {
  if (path.empty()) return false;
  for (const IniChange &c : changes)
    if (!change_allowed(c)) return false;

  FileUpdateLock lock(write_mutex(), path);
  if (!lock.held()) return false;

  std::vector<uint8_t> data;
  switch (file_state(path)) {
    case FileState::Absent:
      break;
    case FileState::Present:
      if (!load(path, &data)) return false;  // a file we may not read is not ours to replace
      break;
    case FileState::Error:
      return false;
  }

  std::string text(as_text(data));
  bool changed = false;
  for (const IniChange &c : changes) {
    changed |= apply_change(&text, trim(c.section), trim(c.key), c.value);
  }
  if (!changed) return true;  // nothing but absent keys deleted: leave the file alone
  if (text.size() > kIniMaxFileSize) return false;
  return write_file_atomic(path, text.data(), text.size());
}

}  // namespace platform
