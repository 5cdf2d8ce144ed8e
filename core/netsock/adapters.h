// The system's adapter list behind tesk_net_adapters. Internal to core/.
#pragma once

#include "tesk/netsock.h"

// IPv4 addresses of every adapter, in the system's order: the number written
// (at most max), or -1.
int tesk_net_system_adapters(tesk_net_adapter_addr *out, int max);
