// client.ini in the user's settings folder: one key read, or one save written,
// per call, never cached, so every reader sees the latest write of any process.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The full path of client.ini, or "" when there is no settings folder (no home
// folder): then every read gives its fallback and every write does nothing.
std::string client_ini_path();

// [section] key as text, or fallback when the key (or the file) is missing. With
// buf_chars above 0 the value is cut to buf_chars - 1 UTF-16 code units, as a
// buffer of that many characters would hold it.
std::u16string client_ini_string(std::string_view section, std::string_view key,
                                 std::u16string_view fallback, size_t buf_chars);

// [section] key as an integer: leading digits after an optional sign, junk after
// them ignored; a present key without digits gives 0, a missing key fallback.
int client_ini_int(std::string_view section, std::string_view key, int fallback);

// Every "key=value" line of [section] in file order (comments dropped).
std::vector<std::u16string> client_ini_section(std::string_view section);

// Writes [section] key, or deletes every line of it when value is nullopt.
// False when nothing was written (no folder, a refused name or value, a file
// that cannot be read back or replaced).
bool client_ini_write(std::string_view section, std::string_view key,
                      std::optional<std::u16string_view> value);

// One key for client_ini_write_all: set to value, or deleted when value is nullopt.
struct ClientIniChange {
  std::string_view section;
  std::string_view key;
  std::optional<std::u16string> value;
};

// Every change in order, in one replacement of the file under one lock: a
// reader sees all of them or none. False when nothing was written, as above
// (one refused change refuses them all).
bool client_ini_write_all(const std::vector<ClientIniChange> &changes);
