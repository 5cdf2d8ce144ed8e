// The shape of the machine host's 16-byte "settings" record, as the store
// checks it when it is configured.
#pragma once

#include <string>

namespace keystore {

// Exactly 16 bytes, every field in range and the reserved word zero.
bool settings_record_valid(const std::string &bytes);

}  // namespace keystore
