// Host cursor positions and shapes of a screen's stream.
#include "session/net/cursor_receiver.h"

#include <algorithm>

namespace {

// Completed cursor images the window has not taken yet, at most.
constexpr size_t kPendingCursorImages = 64;

}  // namespace

CursorReceiver::CursorReceiver(NetContext *context, WindowSnapshot *window) : ctx_(context), window_(window) {}

void CursorReceiver::stream_started() {
  if (ctx_->cursor) ctx_->cursor->reset();
  shape_id_ = 0;
  visible_ = position_known_ = false;
  shape_seen_at_ = last_shape_request_ = 0;
}

void CursorReceiver::stream_ended() {
  shape_id_ = 0;
  visible_ = false;
}

bool CursorReceiver::shape_unknown() const {
  return shape_id_ != 0 && !(ctx_->cursor && ctx_->cursor->is_complete(shape_id_));
}

void CursorReceiver::handle_cursor_pos(const tesk_header &h, const uint8_t *packet, size_t len, uint64_t now) {
  tesk_cursor_pos p{};
  if (tesk_decode_cursor_pos(packet, len, &p) != 0) return;
  const bool visible = (h.flags & TESK_HEADER_FLAG_CURSOR_VISIBLE) != 0;
  if (p.shape_id == shape_id_ && position_known_) {
    const bool changed = visible != visible_;
    visible_ = visible;
    window_->set_cursor_position(p.x, p.y);
    if (changed) post_cursor();
    return;
  }
  if (p.shape_id != 0 && !(ctx_->cursor && ctx_->cursor->is_complete(p.shape_id))) {
    shape_seen_at_ = now;
    last_shape_request_ = 0;
  }
  position_known_ = true;
  visible_ = visible;
  shape_id_ = p.shape_id;
  window_->set_cursor_position(p.x, p.y);
  post_cursor();
}

void CursorReceiver::handle_cursor_shape(const uint8_t *packet, size_t len) {
  tesk_cursor_shape cs{};
  const uint8_t *chunk = nullptr;
  size_t n = 0;
  CursorSink *cursor = ctx_->cursor;
  if (!cursor || tesk_decode_cursor_shape(packet, len, &cs, &chunk, &n) != 0) return;
  CursorImage image;
  if (!cursor->add(cs, chunk, n, &image)) return;
  // The window may be slow to take them: keep the newest image of each
  // shape, and only so many in all. A dropped image counts as never
  // completed, or the window would lack it for good while the host is never
  // asked for it again.
  uint32_t dropped = 0;
  if (window_->add_cursor_image(std::move(image), kPendingCursorImages, &dropped)) cursor->forget(dropped);
  post_cursor();
}

void CursorReceiver::post_cursor() {
  if (window_->publish_cursor(shape_id_, visible_)) ctx_->post(platform::kMsgCursor);
}

void CursorReceiver::request_shape(uint64_t now) {
  if (shape_unknown() && now - shape_seen_at_ > kShapeRequestUs - 1 &&
      now - last_shape_request_ > kShapeRequestUs - 1) {
    last_shape_request_ = now;
    uint8_t buf[TESK_U32_PACKET_SIZE];
    tesk_header h{TESK_PKT_CURSOR_SHAPE_REQUEST, 0, ctx_->stream_session.load()};
    if (tesk_encode_u32_packet(buf, sizeof buf, &h, shape_id_)) ctx_->send_plain(buf, sizeof buf);
  }
}

uint64_t CursorReceiver::next_deadline(uint64_t d) const {
  if (shape_unknown()) d = std::min(d, std::max(shape_seen_at_, last_shape_request_) + kShapeRequestUs);
  return d;
}
