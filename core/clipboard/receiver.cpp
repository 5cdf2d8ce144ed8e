// The clipboard engine's receiving side: chunks into a byte map, and the
// acknowledgements that report what is missing.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/clipboard/internal.h"

using namespace tesk_clipboard;

namespace {

// Builds the acknowledgement in a stack buffer of kMaxPacket bytes under the receiver's session;
// when the encoder returns 0 because it could not build the packet, nothing is sent.
void send_ack(tesk_clip *c, const tesk_clip_ack &ack) {
  uint8_t pkt[kMaxPacket];
  const tesk_header hdr{TESK_PKT_CLIPBOARD_ACK, 0, c->rx.session};
  size_t n = tesk_encode_clipboard_ack(pkt, sizeof pkt, &hdr, &ack);
  if (n) c->config.send(c->config.user, pkt, n);
}

// Sends a range-less acknowledgement carrying only the item and status; this side uses 0 for
// complete, 1 (with ranges) for missing bytes and 2 for refused.
void send_status(tesk_clip *c, uint32_t item, uint8_t status) {
  tesk_clip_ack ack{};
  ack.item = item;
  ack.status = status;
  send_ack(c, ack);
}

// Bit i sits in byte i / 8 at position i % 8, lowest bit first; for example, i = 11 is bit 3 of
// byte 1.
bool bit(const uint8_t *map, uint32_t i) { return (map[i >> 3] >> (i & 7)) & 1; }

// First byte index at or after i whose bit equals want, or end.
uint32_t scan(const uint8_t *map, uint32_t i, uint32_t end, bool want) {
  const uint8_t skip = want ? 0x00 : 0xFF;  // bytes that cannot hold the bit looked for
  while (i < end) {
    // A byte is skipped whole only when i is aligned and all eight of its bits lie before end, so
    // a partial last byte is always checked bit by bit.
    if ((i & 7) == 0 && i + 8 <= end && map[i >> 3] == skip) {
      i += 8;
      continue;
    }
    if (bit(map, i) == want) return i;
    ++i;
  }
  return end;
}

// Lists the missing runs of the active item, as many as fit in one packet.
void send_missing(tesk_clip *c) {
  Receiver &rx = c->rx;
  tesk_clip_ack ack{};
  ack.item = rx.item;
  ack.status = 1;
  // Each range costs 8 bytes (offset and length). The count is worked in signed 64 bits so that a
  // max_packet below the fixed size gives a negative count rather than a wrapped one. The limit is
  // then clamped to between 1 and TESK_MAX_CLIP_RANGES.
  const int64_t fit = (int64_t(rx.max_packet) - int64_t(TESK_CLIPBOARD_ACK_MIN_SIZE)) / 8;
  const unsigned limit = unsigned(std::max<int64_t>(1, std::min<int64_t>(TESK_MAX_CLIP_RANGES, fit)));
  uint32_t i = 0;
  // Alternates between finding a clear bit, where a gap starts, and a set bit, where it ends. For
  // total 20 with bytes 0–9 and 15–19 held, this yields one range {10, 5}.
  while (ack.range_count < limit) {
    i = scan(rx.bitmap, i, rx.total, false);
    if (i >= rx.total) break;
    const uint32_t end = scan(rx.bitmap, i, rx.total, true);
    ack.ranges[ack.range_count++] = {i, end - i};
    // A gap reaching total ends the scan, since nothing follows it.
    if (end >= rx.total) break;
    i = end;
  }
  send_ack(c, ack);
}

// Sets the bits of [offset, offset + n) and returns how many were newly set.
uint32_t mark(uint8_t *map, uint32_t offset, uint32_t n) {
  // The aligned fast path counts the bits that were still clear with popcount before filling the
  // byte. A byte at 0x0F therefore adds 4, so repeated chunks never count twice.
  uint32_t added = 0, i = offset;
  const uint32_t end = offset + n;
  while (i < end) {
    if ((i & 7) == 0 && i + 8 <= end) {
      added += 8 - __builtin_popcount(map[i >> 3]);
      map[i >> 3] = 0xFF;
      i += 8;
      continue;
    }
    if (!bit(map, i)) {
      map[i >> 3] |= uint8_t(1u << (i & 7));
      ++added;
    }
    ++i;
  }
  return added;
}

}  // namespace

namespace tesk_clipboard {

// Malformed packets are dropped without an answer. All receiver state below is touched only while
// recv_mu is held.
void handle_chunk(tesk_clip *c, const uint8_t *pkt, size_t len) {
  tesk_clip_chunk chunk;
  const uint8_t *data;
  size_t n;
  if (tesk_decode_clipboard(pkt, len, &chunk, &data, &n) != 0) return;
  tesk_header hdr;
  if (tesk_decode_header(pkt, len, &hdr) != 0) return;

  std::unique_lock<std::mutex> lk(c->recv_mu);
  Receiver &rx = c->rx;
  if (rx.session == 0 || hdr.session != rx.session) return;
  // Worked in 64 bits so the sum cannot wrap. For example, offset 2400 plus 600 bytes with total
  // 3000 is final.
  const bool is_final = uint64_t(chunk.offset) + n == chunk.total;
  // Once an item has finished, a repeat of its final chunk gets the same status again, because the
  // sender probes with that chunk while it waits. Chunks of that item or of older ones stop here;
  // only newer items go on.
  if (rx.finished) {
    if (chunk.item == rx.finished_item && is_final) send_status(c, rx.finished_item, rx.finished_status);
    if (!newer(chunk.item, rx.finished_item)) return;
  }
  // A newer item discards the partial one and its bytes, while chunks of older items are ignored.
  if (rx.active && chunk.item != rx.item) {
    if (!newer(chunk.item, rx.item)) return;
    log(c, "clipboard: incoming #%u (%u of %u B) replaced by #%u", rx.item, rx.received, rx.total, chunk.item);
    free(rx.data);
    free(rx.bitmap);
    rx.data = rx.bitmap = nullptr;
    rx.active = false;
  }
  if (!rx.active) {
    // The first chunk of an item sets up the buffer. The bitmap has one bit per byte, rounded up
    // (total 20 needs 3 bytes), and calloc starts every bit clear, meaning missing.
    const uint32_t limit = kind_limit(chunk.kind);
    const char *refusal = nullptr;
    if (chunk.total > limit) {
      log(c, "clipboard: rejecting #%u: %s of %u B", chunk.item, kind_name(chunk.kind), chunk.total);
      refusal = "size";
    } else {
      rx.data = static_cast<uint8_t *>(malloc(chunk.total));
      rx.bitmap = static_cast<uint8_t *>(calloc((size_t(chunk.total) + 7) / 8, 1));
      if (!rx.data || !rx.bitmap) {
        free(rx.data);
        free(rx.bitmap);
        rx.data = rx.bitmap = nullptr;
        log(c, "clipboard: rejecting #%u: out of memory for %u B", chunk.item, chunk.total);
        refusal = "memory";
      }
    }
    // A refused item is recorded as finished with status 2, so repeats of its final chunk are
    // answered with the refusal again.
    if (refusal) {
      rx.finished = true;
      rx.finished_item = chunk.item;
      rx.finished_status = 2;
      send_status(c, chunk.item, 2);
      return;
    }
    rx.active = true;
    rx.finished = false;
    rx.item = chunk.item;
    rx.kind = chunk.kind;
    rx.total = chunk.total;
    rx.received = 0;
    rx.start_time = tesk_now_us();
  }
  // Chunks whose kind or total disagree with the active item are dropped.
  if (chunk.kind != rx.kind || chunk.total != rx.total) return;
  if (n) memcpy(rx.data + chunk.offset, data, n);
  rx.received += mark(rx.bitmap, chunk.offset, uint32_t(n));

  // Only the final chunk asks for the missing list, since every pass the sender makes, and every
  // probe it sends, ends with that chunk.
  if (rx.received < rx.total) {
    if (is_final) send_missing(c);
    return;
  }
  // Takes send_mu while recv_mu is held, so the lock order is recv_mu and then send_mu.
  uint64_t latest_offer;
  {
    std::lock_guard<std::mutex> sl(c->send_mu);
    latest_offer = c->tx.latest_offer;
  }
  // The item is applied unless something was offered locally after its first chunk arrived. For
  // example, a start of 5,000,000 µs against an offer at 5,200,000 µs is not applied; equal times
  // count as applied.
  const bool applied = !(rx.start_time < latest_offer);
  const double ms = double(tesk_now_us() - rx.start_time) / 1000.0;
  log(c, "clipboard: received #%u %s, %u B in %.0f ms%s", rx.item, kind_name(rx.kind), rx.total, ms,
      applied ? "" : "; not applied (something newer was copied here meanwhile)");
  const uint32_t item = rx.item;
  const uint8_t kind = rx.kind;
  const uint32_t total = rx.total;
  // The buffer moves to done, and rx.data is nulled so that later cleanup cannot free it.
  uint8_t *done = rx.data;
  rx.data = nullptr;
  free(rx.bitmap);
  rx.bitmap = nullptr;
  rx.active = false;
  rx.finished = true;
  rx.finished_item = item;
  rx.finished_status = 0;
  send_status(c, item, 0);
  // The lock is released before deliver runs. A delivered buffer is passed on and not freed here;
  // one that is not delivered is freed.
  lk.unlock();
  if (applied && c->config.deliver) {
    c->config.deliver(c->config.user, item, kind, done, total);
  } else {
    free(done);
  }
}

}  // namespace tesk_clipboard
