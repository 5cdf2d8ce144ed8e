// Endpoints (the address record of every peer and server), their text forms,
// address classes and path kinds. Pure functions: no state, no lock.
#pragma once

#include <cstddef>
#include <cstdint>

// family 4: IPv4 in addr[0..3] (network order), addr[4..15] zero.
// family 6: IPv6 in network order. family 0: empty (senders skip it).
struct tesk_rv_endpoint {
  uint8_t family;
  uint16_t port;  // host order
  uint8_t addr[16];
};

// Path kinds; a lower value is preferred.
enum : int {
  TESK_PATH_LAN = 1,
  TESK_PATH_DIRECT = 2,
  TESK_PATH_P2P = 3,
  TESK_PATH_RELAY = 4,
  TESK_PATH_WEB = 5,
};

// "[v6]:port", bare "v6", "a.b.c.d[:port]". 0, or -1 with *out empty.
[[nodiscard]] int tesk_addr_parse(tesk_rv_endpoint *out, const char *text, uint16_t default_port);
// "a.b.c.d:port", "[v6]:port" (compressed, lowercase) or "-". Cut to cap - 1 and
// NUL-terminated; returns the characters written (0 when cap is 0).
size_t tesk_addr_format(char *out, size_t cap, const tesk_rv_endpoint *ep);

int tesk_addr_is_private(const tesk_rv_endpoint *ep);
int tesk_addr_is_tailscale(const tesk_rv_endpoint *ep);
// LAN, Direct or Web; never P2P or Relay (those come from how a path was learnt).
int tesk_addr_path_class(const tesk_rv_endpoint *ep);
// A web pseudo-endpoint 0.a.b.c names a browser peer by number.
int tesk_addr_is_web(const tesk_rv_endpoint *ep);
void tesk_addr_make_web(tesk_rv_endpoint *out, uint32_t peer, uint16_t port);

// 1 when family, port and the 4 (IPv4) or 16 address bytes agree.
int tesk_rv_endpoint_equal(const tesk_rv_endpoint *a, const tesk_rv_endpoint *b);

// "LAN", "Direct", "P2P", "Relay", "Web", or "-".
const char *tesk_path_name(int kind);
// Largest UDP datagram on a path, and the largest plain packet that fits once sealed.
int tesk_path_max_datagram(int kind);
int tesk_path_payload(int kind);

// 1 when the two texts are equal ignoring ASCII case.
int conn_strieq(const char *a, const char *b);
