// Internal operations of the key store shared by its source files.
#pragma once

#include "platform/sealing.h"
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
bool seal_or_open(bool seal, const std::vector<uint8_t> &in, std::vector<uint8_t> *out,
                  platform::UnsealFailure *why = nullptr);
bool read_file(const std::string &path, std::vector<uint8_t> *out);
// Present, but its sealing key is missing or unusable: locked, not damaged, so
// it is left exactly as it is and opens again once the key is back.
inline constexpr int kLocked = 2;
// 1 read and opened, 0 absent, -1 present but unreadable, kLocked.
int read_protected(const std::string &path, std::string *plaintext);
// Per user: one log line for a locked file of the store, naming the file, its
// key file and what became of the file ("left as it is").
std::string locked_line(const std::string &path);
// Per user: the message for the user when the identity is locked: both paths,
// and how to get the identity back or start over.
std::string identity_locked_message(const std::string &path);
// Latches the text as the machine store's failure and throws it.
[[noreturn]] void fatal(const char *text);

// Overwrites a string's characters with zeros and empties it.
void wipe(std::string &s);

}  // namespace keystore::detail
