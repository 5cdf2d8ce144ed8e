// The clipboard engine's sending side: offers, the paced worker and the
// acknowledgements that steer it.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/clipboard/internal.h"

using namespace tesk_clipboard;

namespace {

// Waits until woken or until us microseconds (rounded up to milliseconds) passed.
void wait_us(tesk_clip *c, std::unique_lock<std::mutex> &lk, uint64_t us) {
  // Rounds up to whole milliseconds: 1500 µs waits 2 ms, while 0 µs waits 0 ms.
  c->wake.wait_for(lk, std::chrono::milliseconds((us + 999) / 1000));
}

// Writes the chunk [offset, offset + n) of the outgoing item into pkt.
size_t build_chunk(const Sender &tx, uint32_t offset, uint32_t n, uint8_t *pkt) {
  const tesk_header hdr{TESK_PKT_CLIPBOARD, 0, tx.session};
  // Each chunk carries the item, kind, total size and offset, so the receiver can place chunks in
  // any order.
  const tesk_clip_chunk chunk{tx.item, tx.kind, tx.size, offset};
  return tesk_encode_clipboard(pkt, kMaxPacket, &hdr, &chunk, tx.data + offset, n);
}

}  // namespace

// Returns the new item number, or 0 when nothing was offered. The copy is made before send_mu is
// taken.
uint32_t tesk_clip_offer(tesk_clip *c, uint8_t kind, const uint8_t *data, size_t len) {
  if (!c || !data || len == 0) return 0;
  const uint32_t limit = kind_limit(kind);
  if (len > limit) {
    log(c, "clipboard: not sending %s of %lu B (limit %u B)", kind_name(kind), (unsigned long)len, limit);
    return 0;
  }
  auto *copy = static_cast<uint8_t *>(malloc(len));
  if (!copy) return 0;
  memcpy(copy, data, len);

  std::lock_guard<std::mutex> lk(c->send_mu);
  Sender &tx = c->tx;
  // A session of 0 means there is no peer to send to, so the copy is dropped.
  if (tx.session == 0) {
    free(copy);
    return 0;
  }
  // A new offer drops the unacknowledged item; the receiver in turn lets a newer item replace a
  // partial one.
  if (tx.present) {
    log(c, "clipboard: #%u superseded before it was acknowledged", tx.item);
    drop_outgoing(c);
  }
  // Item numbers wrap from UINT32_MAX to 1, skipping 0, which callers read as failure.
  tx.last_item = tx.last_item == UINT32_MAX ? 1 : tx.last_item + 1;
  const uint64_t now = tesk_now_us();
  tx.present = true;
  tx.item = tx.last_item;
  tx.kind = kind;
  tx.data = copy;
  tx.size = uint32_t(len);
  tx.waiting = false;
  // The first pass is a single range over the whole item.
  tx.ranges[0] = {0, uint32_t(len)};
  tx.range_count = 1;
  tx.range_index = 0;
  tx.range_offset = 0;
  tx.passes = 1;
  // The receiver compares latest_offer with its own start time to decide whether an arriving item
  // is stale.
  tx.offer_time = tx.last_activity = tx.latest_offer = now;
  log(c, "clipboard: sending #%u %s, %lu B", tx.item, kind_name(kind), (unsigned long)len);
  c->wake.notify_all();
  return tx.item;
}

namespace tesk_clipboard {

// Holds send_mu except while waiting on wake or while calling send.
void worker_loop(tesk_clip *c) {
  uint8_t pkt[kMaxPacket];
  std::unique_lock<std::mutex> lk(c->send_mu);
  Sender &tx = c->tx;
  while (!c->stop) {
    if (!tx.present || tx.session == 0) {
      c->wake.wait(lk);
      continue;
    }
    const uint64_t now = tesk_now_us();
    // This deadline counts from the offer itself, however many passes have been made.
    if (now - tx.offer_time > kItemLimit) {
      log(c, "clipboard: #%u %s, %u B: gave up after %d passes in 2 min", tx.item, kind_name(tx.kind), tx.size,
          tx.passes);
      drop_outgoing(c);
      continue;
    }
    size_t n = 0;
    const uint32_t chunk = chunk_size(tx.max_packet);
    // Once a pass is finished, the worker re-sends the final chunk every kProbeInterval as a
    // probe. The receiver answers it with a status or a missing list. The worker gives up after
    // kNoAnswerLimit with no activity.
    if (tx.waiting) {
      if (now - tx.last_activity >= kNoAnswerLimit) {
        log(c, "clipboard: #%u %s, %u B: no answer for %u s, gave up", tx.item, kind_name(tx.kind), tx.size,
            unsigned(kNoAnswerLimit / 1000000));
        drop_outgoing(c);
        continue;
      }
      if (now < tx.next_probe) {
        wait_us(c, lk, tx.next_probe - now);
        continue;
      }
      // This chunk ends exactly at tx.size, which is what the receiver treats as final.
      const uint32_t start = final_chunk_start(tx.size, chunk);
      n = build_chunk(tx, start, tx.size - start, pkt);
      tx.next_probe = now + kProbeInterval;
    } else {
      // A token bucket in bytes: it refills at config.rate per second and is capped at kBurst plus
      // one full packet. A full packet's worth is needed before sending. For example, a deficit of
      // 1200 at a rate of 1,000,000 waits 1201 µs, which rounds up to 2 ms, and the wait is never
      // under 1 ms.
      const double d = double(packet_size(tx.max_packet));
      if (now > tx.last_refill) tx.tokens += double(now - tx.last_refill) * c->config.rate / 1e6;
      tx.tokens = std::min(tx.tokens, kBurst + d);
      tx.last_refill = now;
      if (tx.tokens < d) {
        wait_us(c, lk, std::max<uint64_t>(1000, uint64_t((d - tx.tokens) * 1e6 / c->config.rate) + 1));
        continue;
      }
      // Steps past a range that is already used up, such as one of zero length.
      if (tx.range_index < tx.range_count && tx.range_offset >= tx.ranges[tx.range_index].length) {
        ++tx.range_index;
        tx.range_offset = 0;
      }
      if (tx.range_index < tx.range_count) {
        const tesk_clip_range &r = tx.ranges[tx.range_index];
        // A range of 3000 bytes with a chunk size of 1200 goes out as 1200, 1200 and 600.
        const uint32_t len = std::min(chunk, r.length - tx.range_offset);
        n = build_chunk(tx, r.offset + tx.range_offset, len, pkt);
        tx.range_offset += len;
        if (tx.range_offset >= r.length) {
          ++tx.range_index;
          tx.range_offset = 0;
        }
        // Only the bytes actually built are charged, although a full packet was needed to pass the
        // check.
        tx.tokens -= double(TESK_CLIPBOARD_HEADER_SIZE + len);
      }
      // After the last range the worker starts waiting, and last_activity starts the no-answer
      // clock.
      if (tx.range_index >= tx.range_count) {
        tx.last_activity = now;
        tx.waiting = true;
        tx.next_probe = now + kProbeInterval;
      }
    }
    // n stays 0 when no chunk was built.
    if (n == 0) continue;
    // send runs unlocked so that offers and acknowledgements can proceed; the loop re-reads all
    // state afterwards.
    lk.unlock();
    c->config.send(c->config.user, pkt, n);
    lk.lock();
  }
}

void handle_ack(tesk_clip *c, const uint8_t *pkt, size_t len) {
  tesk_clip_ack ack;
  if (tesk_decode_clipboard_ack(pkt, len, &ack) != 0) return;
  tesk_header hdr;
  if (tesk_decode_header(pkt, len, &hdr) != 0) return;
  std::lock_guard<std::mutex> lk(c->send_mu);
  Sender &tx = c->tx;
  // Only acknowledgements for the current session and the current item count.
  if (tx.session == 0 || hdr.session != tx.session || !tx.present || ack.item != tx.item) return;
  const uint64_t now = tesk_now_us();
  if (ack.status == 0) {
    log(c, "clipboard: #%u %s, %u B delivered in %.0f ms (%d pass%s)", tx.item, kind_name(tx.kind), tx.size,
        double(now - tx.offer_time) / 1000.0, tx.passes, tx.passes == 1 ? "" : "es");
    drop_outgoing(c);
    return;
  }
  if (ack.status == 1) {
    if (!tx.waiting) return;  // a pass is under way; its final chunk will ask again
    size_t count = 0;
    bool reaches_end = false;
    // Copies the reported ranges, skipping empty ones and ones past the end, and clips the rest to
    // the item. With size 1000, a range {900, 500} becomes {900, 100}.
    for (unsigned i = 0; i < ack.range_count; ++i) {
      const tesk_clip_range &r = ack.ranges[i];
      if (r.offset >= tx.size || r.length == 0) continue;
      const uint32_t length = uint32_t(std::min<uint64_t>(r.length, tx.size - r.offset));
      tx.ranges[count++] = {r.offset, length};
      // Reflects only the last range kept.
      reaches_end = uint64_t(r.offset) + length >= tx.size;
    }
    // If no range reaches the end, the final chunk is appended. The pass then still ends with a
    // chunk the receiver sees as final, which prompts its next acknowledgement.
    if (!reaches_end) {
      const uint32_t start = final_chunk_start(tx.size, chunk_size(tx.max_packet));
      tx.ranges[count++] = {start, tx.size - start};
    }
    tx.range_count = count;
    tx.range_index = 0;
    tx.range_offset = 0;
    tx.last_activity = now;
    ++tx.passes;
    tx.waiting = false;
    c->wake.notify_all();
    return;
  }
  // Any status other than 0 or 1 counts as a rejection.
  log(c, "clipboard: #%u %s, %u B rejected by the peer", tx.item, kind_name(tx.kind), tx.size);
  drop_outgoing(c);
}

}  // namespace tesk_clipboard
