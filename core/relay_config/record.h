// Building relay-server records. Internal to core/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tesk/relay_config.h"

namespace tesk_relay {

// Validates a host exactly as given (no trimming, no brackets) and, on success,
// replaces *out with host, port (0: 9877), key and the literal's endpoint. 0, or -1.
int fill(tesk_relay_server *out, const char *host, size_t host_len, uint16_t port, const uint8_t *key,
         size_t key_len);

}  // namespace tesk_relay
