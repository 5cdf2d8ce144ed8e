// The sends and posts the parts of a screen's network client share.
#include "session/net/net_context.h"

#include <algorithm>

void NetContext::post(uint32_t message) {
  if (window) window->post(message);
}

// Reads send_session once, so the check and the send use the same value. With no link, an empty
// packet or a zero session, it returns false and sends nothing.
bool NetContext::send_plain(const uint8_t *packet, size_t len) {
  ConnLink *l = link;
  const uint32_t session = send_session.load();
  if (!l || len == 0 || session == 0) return false;
  return l->send(session, packet, len);
}

void NetContext::send_header_only(uint8_t type) {
  uint8_t buf[TESK_HEADER_SIZE];
  tesk_header h{type, 0, stream_session.load()};
  if (tesk_encode_header(buf, sizeof buf, &h)) send_plain(buf, sizeof buf);
}

// On the real thread the clock is read again but never goes below now. A test clock stands still,
// so it keeps now.
uint64_t NetContext::later(uint64_t now) const { return threaded ? std::max(now, tesk_now_us()) : now; }
