// UDP sockets, this machine's LAN endpoints, name resolution, the relay-name
// resolver thread and the relay check. The connection objects never touch a
// socket; their owners use these calls. Every function may be called from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tesk/endpoint.h"
#include "tesk/relay_config.h"

struct sockaddr;

// A socket descriptor; TESK_INVALID_SOCKET when there is none.
typedef int tesk_socket;
constexpr tesk_socket TESK_INVALID_SOCKET = -1;

// Receive and send buffer sizes asked for by tesk_udp_open.
constexpr int TESK_UDP_BUFFER_BYTES = 4194304;
// Sockets tesk_udp_wait watches at most (distinct descriptors).
constexpr int TESK_UDP_WAIT_MAX = 64;
// Addresses tesk_net_local_endpoints collects before ordering.
constexpr int TESK_NET_LOCAL_MAX = 16;

// One-time network start-up, safe to race from many threads: 0, or -1 when this
// system cannot open datagram sockets at all. tesk_udp_open and the resolution
// calls run it themselves.
int tesk_net_init();

// Lines the socket layer logs (the granted buffer sizes). The hook serves every
// thread until replaced; nullptr logs nothing. Lines carry no prefix.
struct tesk_net_log {
  void (*line)(void *user, const char *text);
  void *user;
};
void tesk_net_set_log(const tesk_net_log *log);

// AF_INET (len >= 16) and AF_INET6 (len >= 28; IPv4-mapped addresses come back
// as family 4). *out is zeroed first. 0, or -1.
int tesk_addr_from_sockaddr(tesk_rv_endpoint *out, const sockaddr *sa, int len);
// The address length (16 or 28), or 0 (other family, cap too small). With
// dual_stack set an IPv4 endpoint becomes an IPv4-mapped sockaddr_in6.
int tesk_addr_to_sockaddr(const tesk_rv_endpoint *ep, sockaddr *out, size_t cap, int dual_stack);

// The step at which tesk_udp_open failed.
enum class TeskUdpFailure { None, Create, Bind };

// family 6: a dual-stack AF_INET6 socket (IPv6-only off); any other value:
// AF_INET. Non-blocking, 4 MiB buffers asked for (the granted sizes are logged),
// bound to bind_addr (null: any address) and port (0: the system chooses).
// On failure *failure (when given) says whether no socket could be made or set
// up (Create) or the socket could not be bound (Bind).
[[nodiscard]] tesk_socket tesk_udp_open(int family, const tesk_rv_endpoint *bind_addr, uint16_t port,
                                        TeskUdpFailure *failure = nullptr);
void tesk_udp_close(tesk_socket s);
// The bound port in host order, 0 on failure.
uint16_t tesk_udp_local_port(tesk_socket s);
// The buffer sizes the kernel granted, in bytes of payload: 0, or -1.
int tesk_udp_buffer_sizes(tesk_socket s, int *receive, int *send);
// 0 when all len bytes left as one datagram, else -1. On an AF_INET6 socket an
// IPv4 destination is sent IPv4-mapped; an IPv6 one on an AF_INET socket fails.
int tesk_udp_send(tesk_socket s, const tesk_rv_endpoint *to, const uint8_t *data, int len);
// The length of the next datagram, or -1: nothing waiting, an error, or a
// datagram longer than cap (it is consumed and refused, never delivered cut).
// ICMP port-unreachable reports are skipped. *from is zeroed when the sender's
// address cannot be converted.
int tesk_udp_recv(tesk_socket s, uint8_t *buf, int cap, tesk_rv_endpoint *from);
// The same, with *arrival_us (when given) the datagram's arrival on
// tesk_now_us's clock: the kernel's receive time where the socket records one
// (tesk_udp_open asks for it), else the time of the read; 0 on failure. The
// kernel turns recording on a moment after the first socket in the system asks,
// so a datagram that came in before then carries its read time.
int tesk_udp_recv_at(tesk_socket s, uint8_t *buf, int cap, tesk_rv_endpoint *from, uint64_t *arrival_us);
// 1 when a socket is readable, 0 on timeout, -1 on error. Duplicates count
// once; sockets after the 64th distinct one and invalid ones are left out.
int tesk_udp_wait(const tesk_socket *sockets, int n, int timeout_ms);

// One IPv4 address of a network adapter, as the adapter enumerator sees it.
struct tesk_net_adapter_addr {
  char name[64];
  int up;        // administratively up and running
  int loopback;
  int wireless;  // an IEEE 802.11 adapter
  uint8_t addr[4];
  uint32_t mask;  // host order, e.g. 0xffffff00 for /24; 0 unknown
};

// Test seam for the adapter enumerator: list writes at most max entries and
// returns the number written, or -1. nullptr puts the system's list back.
struct tesk_net_adapter_source {
  int (*list)(void *user, tesk_net_adapter_addr *out, int max);
  void *user;
};
void tesk_net_set_adapter_source(const tesk_net_adapter_source *source);
// The one adapter enumerator: every IPv4 address of every adapter, through the
// installed adapter source or else the system's list, in its order; names
// without an alias label ("eth0", not "eth0:1"). The number written (at most
// max), or -1. Callers put their own filters on top.
[[nodiscard]] int tesk_net_adapters(tesk_net_adapter_addr *out, int max);
// How sysfs describes a link (sysfs_net is normally "/sys/class/net"):
// wireless when it has a "wireless" or "phy80211" entry, ethernet when its
// type is Ethernet and it is not wireless. Both 0 for a name unsafe in a path.
void tesk_net_classify_link(const char *sysfs_net, const char *name, int *ethernet, int *wireless);

// This machine's IPv4 LAN endpoints (private ones first), each with port:
// the number written (0..max; 0 on any failure).
int tesk_net_local_endpoints(tesk_rv_endpoint *out, int max, uint16_t port);
// Removes every wireless IPv4 address that a wired address with a known mask
// shares a subnet with; compacts the three arrays in order. The new count.
// masks are in host order.
int tesk_net_drop_shadowed_wireless(tesk_rv_endpoint *endpoints, uint32_t *masks, uint8_t *wireless, int n);

// Test seam for the system resolver: resolve fills *out (port left 0) and
// returns 0, or -1. It may block. nullptr puts getaddrinfo back.
struct tesk_name_resolver {
  int (*resolve)(void *user, const char *host, tesk_rv_endpoint *out);
  void *user;
};
void tesk_set_name_resolver(const tesk_name_resolver *resolver);

// A literal address (with or without port) at once; otherwise "name" or
// "name:port" (1..255 characters, port 1..65535) resolved, IPv4 first. Blocks.
int tesk_net_resolve(const char *text, uint16_t default_port, tesk_rv_endpoint *out);
// Sets the server's endpoint (with its port) from its literal or resolved host.
// Refuses an empty host or port 0. 0, or -1. Blocks.
int tesk_relay_resolve(tesk_relay_server *server);
// Resolves every server in place; failures keep the old endpoint. The number
// of servers that have an endpoint afterwards. Blocks.
int tesk_relay_config_resolve(tesk_relay_config *cfg);

// The relay-name resolver: one detached thread that resolves the named relay
// servers of a list (literal addresses are skipped) and reports each result,
// again 120 s after a success and 10 s after a failure. ep is null when the
// name did not resolve. Reports run under the resolver's lock, so the report
// may take the connection object's lock (never the other way round).
struct tesk_resolver;
typedef void (*tesk_resolver_report)(void *user, const char *host, uint16_t port, const tesk_rv_endpoint *ep);
// Null without a list or report, when no server needs resolving, or when the
// thread cannot start.
tesk_resolver *tesk_resolver_start(const tesk_relay_config *cfg, tesk_resolver_report report, void *user);
// Returns at once, also while a resolution blocks; no report is made once it
// has returned. The thread frees the resolver. Null is ignored.
void tesk_resolver_stop(tesk_resolver *resolver);
// A resolver that reports to a client connection object through
// tesk_client_server_resolved. Stop it before the object is destroyed.
struct tesk_client;
tesk_resolver *tesk_resolver_start_client(tesk_client *client, const tesk_relay_config *cfg);
// The same for a host connection object, through tesk_host_server_resolved.
struct tesk_host;
tesk_resolver *tesk_resolver_start_host(tesk_host *host, const tesk_relay_config *cfg);
// Resolver threads still running (stopped ones that have not yet ended included).
int tesk_resolver_threads();

// Sends up to three LOOKUPs to the server within timeout_ms (0 or less: 1500)
// and waits for an authenticated answer: 0 answered (*rtt_us set), 1 no answer
// in time, 2 the name does not resolve, 3 any other failure.
int tesk_relay_check(const tesk_relay_server *server, int timeout_ms, uint32_t *rtt_us);
