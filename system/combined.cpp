/*
 * Holds this PC's public key and its key code, both written once by init and then read by the
 * remaining functions. is_self compares a key against the stored one, with null never matching.
 * The hosting, pair-back and settings functions give fixed answers: hosting and settings
 * unavailable, no host id, nothing pending, an empty pair-back message, and no effect from the
 * setters.
 */
#include "system/combined.h"

#include <cstring>

namespace combined {
namespace {

// Written only by init, before other threads start.
uint8_t g_public_key[32] = {};
std::string g_code;

}  // namespace

void init(const tesk_keypair &pair, uint32_t, uint16_t) {
  std::memcpy(g_public_key, pair.public_key, sizeof g_public_key);
  char code[10];
  tesk_key_code(code, g_public_key);
  g_code = code;
}

const uint8_t *own_public_key() { return g_public_key; }

std::string own_key_code() { return g_code; }

// Both keys are public: an ordinary comparison will do.
bool is_self(const uint8_t key[32]) { return key != nullptr && std::memcmp(key, g_public_key, 32) == 0; }

bool hosting_available() { return false; }
uint32_t self_host_id() { return 0; }
bool pair_both_ways() { return false; }
void set_pair_both_ways(bool) {}
void pair_back_mark_pending(const std::string &) {}
bool pair_back_pending(const std::string &) { return false; }
tesk_pair_back pair_back_message() { return tesk_pair_back{}; }
void pair_back_authorize(const uint8_t *, const std::string &) {}
void pair_back_finished(const uint8_t *, const std::string &, bool, bool) {}
bool settings_available() { return false; }
void open_settings(int) {}

}  // namespace combined
