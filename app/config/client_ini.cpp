// client.ini through the private-profile engine, in UTF-16 for the settings code.
#include "app/config/client_ini.h"

#include "platform/ini_file.h"
#include "system/folders.h"
#include "system/text.h"

std::string client_ini_path() {
  const std::u16string dir = app_data_dir();
  // An empty path makes every reader below return its fallback and every writer return false.
  if (dir.empty()) return {};
  return to_utf8(dir) + "/client.ini";
}

std::u16string client_ini_string(std::string_view section, std::string_view key,
                                 std::u16string_view fallback, size_t buf_chars) {
  const std::string path = client_ini_path();
  std::optional<std::string> v;
  // buf_chars goes to the lookup as well, so a stored value is capped the same way.
  if (!path.empty()) v = platform::ini_find(path, section, key, buf_chars);
  if (v) return to_wide(*v);
  std::u16string out(fallback);
  // The fallback is cut like a stored value: buf_chars 4 and "abcdef" give "abc"; buf_chars 0
  // leaves it whole.
  if (buf_chars > 0 && out.size() > buf_chars - 1) out.resize(buf_chars - 1);
  return out;
}

int client_ini_int(std::string_view section, std::string_view key, int fallback) {
  const std::string path = client_ini_path();
  if (path.empty()) return fallback;
  return platform::ini_read_int(path, section, key, fallback);
}

std::vector<std::u16string> client_ini_section(std::string_view section) {
  std::vector<std::u16string> out;
  const std::string path = client_ini_path();
  if (path.empty()) return out;
  for (const std::string &line : platform::ini_read_section(path, section)) out.push_back(to_wide(line));
  return out;
}

bool client_ini_write(std::string_view section, std::string_view key,
                      std::optional<std::u16string_view> value) {
  // A single key goes through client_ini_write_all, so it gets the same lock and replacement.
  std::vector<ClientIniChange> one(1);
  one[0].section = section;
  one[0].key = key;
  if (value) one[0].value.emplace(*value);
  return client_ini_write_all(one);
}

bool client_ini_write_all(const std::vector<ClientIniChange> &changes) {
  const std::string path = client_ini_path();
  if (path.empty()) return false;
  // utf8 keeps the converted text alive, in a vector never resized after this, for as long as ini
  // is used.
  std::vector<std::string> utf8(changes.size());
  std::vector<platform::IniChange> ini(changes.size());
  for (size_t i = 0; i < changes.size(); ++i) {
    ini[i].section = changes[i].section;
    ini[i].key = changes[i].key;
    // A nullopt value leaves ini[i].value unset, which asks for the key to be deleted.
    if (!changes[i].value) continue;
    utf8[i] = to_utf8(*changes[i].value);
    ini[i].value = utf8[i];
  }
  return platform::ini_write_all(path, ini);
}
