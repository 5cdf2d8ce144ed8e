// The one blocking name lookup of the library (the injected resolver or
// getaddrinfo). Internal to core/.
#pragma once

#include "tesk/endpoint.h"

// The first IPv4 answer, else the first IPv6 one; port 0. 0, or -1. Blocks.
int tesk_resolve_name(const char *host, tesk_rv_endpoint *out);
