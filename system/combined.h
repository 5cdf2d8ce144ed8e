// This computer's own identity as the rest of the viewer asks about it, and
// the host features of the same computer (absent in the viewer).
#pragma once

#include <tesk.h>

#include <cstdint>
#include <string>

struct tesk_pair_back;

namespace combined {

// Keeps the public key and its key code. Called once at start-up, before any
// other thread runs; the two numbers are not used by the viewer.
void init(const tesk_keypair &pair, uint32_t host_id, uint16_t port);
const uint8_t *own_public_key();
std::string own_key_code();
bool is_self(const uint8_t key[32]);

// Host features: fixed answers in the viewer.
bool hosting_available();
uint32_t self_host_id();
bool pair_both_ways();
void set_pair_both_ways(bool on);
void pair_back_mark_pending(const std::string &host_key_code);
bool pair_back_pending(const std::string &host_key_code);
tesk_pair_back pair_back_message();
void pair_back_authorize(const uint8_t host_key[32], const std::string &host_name);
void pair_back_finished(const uint8_t host_key[32], const std::string &host_name, bool answered, bool accepted);
bool settings_available();
void open_settings(int which);

}  // namespace combined
