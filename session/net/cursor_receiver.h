// The cursor half of a screen's stream: host cursor positions and shapes,
// the requests for shapes the viewer lacks, and the completed images waiting
// for the window.
#pragma once

#include <tesk.h>

#include <cstddef>
#include <cstdint>

#include "session/net/net_context.h"
#include "session/net/window_snapshot.h"

// Network thread only.
class CursorReceiver {
 public:
  CursorReceiver(NetContext *context, WindowSnapshot *window);

  // A stream started: the cursor sink and every shape are forgotten.
  void stream_started();
  // The stream ended: no shape, hidden (the caller resets the window's cache).
  void stream_ended();
  // A CURSOR_POS packet of the stream; tells the window when the shape or
  // visibility changed.
  void handle_cursor_pos(const tesk_header &h, const uint8_t *packet, size_t len, uint64_t now);
  // A CURSOR_SHAPE chunk; a completed image waits for the window.
  void handle_cursor_shape(const uint8_t *packet, size_t len);
  // Publishes the current shape and visibility, posting the window once until it takes them.
  void post_cursor();
  // Sends a CURSOR_SHAPE_REQUEST for a shape still unknown, once 100 ms after
  // it was seen and every 100 ms after.
  void request_shape(uint64_t now);
  // The earlier of d and the next shape request.
  uint64_t next_deadline(uint64_t d) const;

 private:
  bool shape_unknown() const;

  NetContext *ctx_;
  WindowSnapshot *window_;
  uint32_t shape_id_ = 0;
  bool visible_ = false, position_known_ = false;
  uint64_t shape_seen_at_ = 0, last_shape_request_ = 0;
};
