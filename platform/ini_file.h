// Settings files of the private-profile kind (client.ini): keys read one at a
// time and written one or several per replacement, with no caching, keeping
// every other byte.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A file larger than this is not read (defaults) and not written.
inline constexpr size_t kIniMaxFileSize = size_t(1) << 20;

// How values are found. Sections and keys match ignoring ASCII case, with blanks
// (spaces, tabs) around them ignored; the first matching section and, in it, the
// first matching key win. Lines starting with ";" are comments; blank lines, text
// before the first section and lines without "=" hold no key. Line ends may be
// CRLF, LF or CR, mixed; a UTF-8 byte-order mark is skipped. The value is the
// text after the first "=" with blanks stripped and then one pair of matching
// quotes ("..." or '...') stripped.
//
// Every read opens the file again. A missing file, an unreadable one, anything
// that is not a regular file (a symbolic link included) and a file larger than
// kIniMaxFileSize read as empty: every key is missing.

// The value of [section] key, or nullopt when the key is missing. With
// max_chars above 0 the value is cut, at a character boundary, to at most
// max_chars - 1 UTF-16 code units (the room a buffer of max_chars characters
// with its terminator leaves).
std::optional<std::string> ini_find(const std::string &path, std::string_view section,
                                    std::string_view key, size_t max_chars = 0);

// ini_find with a fallback for a missing key (cut the same way). A key present
// with an empty value ("key=") gives the empty text, not the fallback.
std::string ini_read_string(const std::string &path, std::string_view section,
                            std::string_view key, std::string_view fallback, size_t max_chars = 0);

// The value as an integer: optional blanks and sign, then the leading decimal
// digits; anything after them is ignored. No digits, or a value outside the
// 32-bit signed range, gives 0; a missing key gives the fallback.
int ini_read_int(const std::string &path, std::string_view section, std::string_view key,
                 int fallback);

// Every line of the first matching section that is neither blank nor a comment,
// in file order with duplicates kept, each with blanks stripped at both ends.
// Empty when the section or the file is missing.
std::vector<std::string> ini_read_section(const std::string &path, std::string_view section);

// Sets [section] key to value ("key=value" without blanks), or deletes every
// line of that key in the section when value is nullopt. The first matching
// key's line keeps its place and line end; a new key goes after the last key of
// its section, a new section to the end of the file. Every other byte is kept.
// Deleting a key or section that is absent writes nothing (and creates no file).
//
// The file is replaced atomically with mode 0600, under a process-wide lock and
// an advisory lock on "<path>.lock" (so two processes never lose an update).
// Refused with false and the file unchanged: an empty section or key; CR, LF or
// NUL in any of them; "]" in the section; "=", "[" or ";" in the key; a file
// that exists but cannot be read as above (unreadable, not regular, a link, too
// large); a result larger than kIniMaxFileSize; any write failure.
bool ini_write(const std::string &path, std::string_view section, std::string_view key,
               std::optional<std::string_view> value);

// One key for ini_write_all: set to value, or deleted when value is nullopt.
struct IniChange {
  std::string_view section;
  std::string_view key;
  std::optional<std::string_view> value;
};

// The changes applied in order, each as ini_write would apply it, with the file
// replaced once under one lock: a reader or another writer sees all of them or
// none. Refused with false and the file unchanged when any change is refused as
// above. When every change deletes an absent key nothing is written.
bool ini_write_all(const std::string &path, std::span<const IniChange> changes);

}  // namespace platform
