// The host object's relay-server side: registration state per server, its LAN
// endpoints and relay list, and web signalling with browsers through a server.
#pragma once

#include "tesk/conn_host.h"

constexpr size_t TESK_WEB_SIGNAL_MAX = 16000;

// Registration state of one server, as tesk_host_server_status reports it.
enum : int {
  TESK_SERVER_NO_ADDRESS = 0,
  TESK_SERVER_UNRESOLVED = 1,
  TESK_SERVER_REGISTERING = 2,
  TESK_SERVER_NOT_ANSWERING = 3,  // three or more registrations unanswered
  TESK_SERVER_REGISTERED = 4,
  TESK_SERVER_ERROR = 5,
};

struct tesk_server_status {
  tesk_rv_endpoint endpoint;
  int32_t registered;
  tesk_rv_endpoint observed;  // where the server sees the host
  uint32_t rtt;               // registration round trip, microseconds
  int32_t state;              // TESK_SERVER_*
  int32_t last_error;         // 0 when none or negative
  uint16_t port;
  char host[254];
};

// Web-signalling kinds.
enum : int {
  TESK_WEB_OFFER = 1,      // from a browser
  TESK_WEB_ANSWER = 2,     // from the owner
  TESK_WEB_CANDIDATE = 3,  // both ways
  TESK_WEB_CLOSE = 4,      // both ways
};

struct tesk_web_signal {
  int32_t kind;
  uint32_t session;     // web session id, non-zero
  int32_t server_index;
  tesk_rv_endpoint endpoint;  // the browser's (offers)
  char label[64];             // a candidate's label, NUL-terminated
  uint32_t length;            // bytes of text
  char text[TESK_WEB_SIGNAL_MAX + 1];  // queued messages end with a NUL
};

// Stores at most 4 LAN endpoints and registers them with every server at once.
void tesk_host_set_lan_endpoints(tesk_host *host, const tesk_rv_endpoint *endpoints, int count);
// The resolver's report of a relay server's address (ep null or empty: failed).
void tesk_host_server_resolved(tesk_host *host, const char *name, uint16_t port, const tesk_rv_endpoint *ep);
// Replaces the relay list; matching servers keep their registration.
void tesk_host_set_relay(tesk_host *host, const tesk_relay_config *relays);
// 0, or -1 for an index outside the server table.
int tesk_host_server_status(tesk_host *host, int index, tesk_server_status *out);
// 1 with the oldest queued browser message moved into out, 0 when none.
int tesk_host_web_signal_get(tesk_host *host, tesk_web_signal *out);
// Sends the owner's answer, candidate or close for an offered web session: 0 or -1.
int tesk_host_web_signal_send(tesk_host *host, int server_index, const tesk_web_signal *signal);
