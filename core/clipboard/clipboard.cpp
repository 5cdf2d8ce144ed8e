// The clipboard engine's life cycle, session changes and packet dispatch.
#include <cstdio>
#include <cstdlib>
#include <new>

#include "core/clipboard/internal.h"

using namespace tesk_clipboard;

namespace tesk_clipboard {

void log(tesk_clip *c, const char *fmt, ...) {
  // Nothing is formatted when no log callback is set, and lines are cut to 255 characters.
  if (!c->config.log) return;
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  c->config.log(c->config.user, line);
}

void drop_outgoing(tesk_clip *c) {
  Sender &tx = c->tx;
  // The buffer and pass state are cleared, but session, last_item and the token bucket are kept.
  free(tx.data);
  tx.data = nullptr;
  tx.present = false;
  tx.waiting = false;
  tx.range_count = tx.range_index = 0;
  tx.range_offset = 0;
}

void reset_incoming(tesk_clip *c) {
  Receiver &rx = c->rx;
  free(rx.data);
  free(rx.bitmap);
  rx.data = rx.bitmap = nullptr;
  rx.active = false;
  rx.finished = false;
}

}  // namespace tesk_clipboard

tesk_clip *tesk_clip_create(const tesk_clip_config *config) {
  if (!config || !config->send) return nullptr;
  // Allocation failure returns null instead of throwing.
  auto *c = new (std::nothrow) tesk_clip{};
  if (!c) return nullptr;
  c->config = *config;
  if (c->config.rate == 0) c->config.rate = kDefaultRate;
  // Starting tokens: 16384 + 1472 = 17856 bytes.
  c->tx.tokens = kBurst + kMaxPacket;  // the bucket starts full
  c->tx.last_refill = tesk_now_us();
  // If the worker thread cannot be started, the object is freed and null is returned.
  try {
    c->worker = std::thread(worker_loop, c);
  } catch (...) {
    delete c;
    return nullptr;
  }
  return c;
}

void tesk_clip_destroy(tesk_clip *c) {
  if (!c) return;
  {
    // stop is written under send_mu, as its field requires, before the worker is woken.
    std::lock_guard<std::mutex> lk(c->send_mu);
    c->stop = true;
  }
  c->wake.notify_all();
  c->worker.join();
  // Buffers are freed only after join, once the worker can no longer touch them.
  drop_outgoing(c);
  reset_incoming(c);
  delete c;
}

void tesk_clip_set_session(tesk_clip *c, uint32_t session, uint64_t max_packet) {
  if (!c) return;
  // Session 0 forces max_packet to 0, so every later call that ends the session compares equal to
  // the stored state.
  if (session == 0) max_packet = 0;
  // recv_mu is taken before send_mu, which is the lock order the engine keeps.
  std::lock_guard<std::mutex> rl(c->recv_mu);
  // The incoming item is dropped only when the session or packet size changes, so repeating a call
  // with the same values keeps all state.
  if (c->rx.session != session || c->rx.max_packet != max_packet) {
    reset_incoming(c);
    c->rx.session = session;
    c->rx.max_packet = max_packet;
  }
  std::lock_guard<std::mutex> sl(c->send_mu);
  Sender &tx = c->tx;
  if (tx.session != session || tx.max_packet != max_packet) {
    if (tx.present) {
      log(c, "clipboard: #%u dropped (session %s)", tx.item, session ? "changed" : "ended");
      drop_outgoing(c);
    }
    tx.session = session;
    tx.max_packet = max_packet;
    // The worker is woken on any change, even when there was no item to drop.
    c->wake.notify_all();
  }
}

int tesk_clip_receive(tesk_clip *c, const uint8_t *pkt, size_t len) {
  tesk_header hdr;
  // Returns 1 for chunk and ack packets whatever their handling, and 0 for a bad header or any
  // other type.
  if (!c || tesk_decode_header(pkt, len, &hdr) != 0) return 0;
  if (hdr.type == TESK_PKT_CLIPBOARD) {
    handle_chunk(c, pkt, len);
    return 1;
  }
  if (hdr.type == TESK_PKT_CLIPBOARD_ACK) {
    handle_ack(c, pkt, len);
    return 1;
  }
  return 0;
}

void tesk_clip_free(uint8_t *data) { free(data); }

void tesk_clip_wake(tesk_clip *c) {
  if (!c) return;
  std::lock_guard<std::mutex> lk(c->send_mu);
  c->wake.notify_all();
}
