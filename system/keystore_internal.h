// Internal operations of the key store shared by its source files.
#pragma once

#include "system/keystore.h"

#include <cstdint>
#include <string>
#include <vector>

namespace keystore::detail {

inline constexpr size_t kMaxFileSize = 0xFFFFF;  // every store file is read whole, at most this long

bool machine_scope();
// True once the machine store has failed (never in the per-user scope).
bool machine_failed();
// Native path of the store folder (the per-user one created when missing);
// empty when the store is unavailable.
std::string store_dir();

// A store name is bare: not empty, no slash, backslash or dot.
bool valid_store_name(const std::string &name);
// <store folder>/<name>; empty when the store is unavailable.
std::string path_of(const char *name);

bool write_private(const std::string &path, const void *data, size_t size);
bool write_protected(const std::string &path, const std::string &plaintext);
bool seal_or_open(bool seal, const std::vector<uint8_t> &in, std::vector<uint8_t> *out);
bool read_file(const std::string &path, std::vector<uint8_t> *out);
// 1 read and opened, 0 absent, -1 present but unreadable.
int read_protected(const std::string &path, std::string *plaintext);
// Latches the text as the machine store's failure and throws it.
[[noreturn]] void fatal(const char *text);

// Overwrites a string's characters with zeros and empties it.
void wipe(std::string &s);

}  // namespace keystore::detail
