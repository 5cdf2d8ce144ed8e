// What the window reads of a screen's network client under its lock: the
// status text, the stream's size, the cursor update, and the stream change
// the window asked for.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "session/net/net_types.h"

// A stream change the window asked for.
struct StreamChange {
  uint16_t max_width = 0, max_height = 0, fps = 0;
  uint8_t display_mode = 0;
  std::u16string message;  // the status text while the stream restarts
};

class WindowSnapshot {
 public:
  // Network thread: the status text the window shows.
  void set_status(const std::u16string &text);
  // Network thread: a stream started with info; the cursor starts over (no
  // images, no shape, at 0,0, hidden, every cached shape forgotten).
  void stream_started(const StreamInfo &info);
  // Network thread: the window forgets every cached shape on its next take.
  void reset_cursor();
  // Network thread: the host cursor's position, 0..65535 across the picture.
  void set_cursor_position(uint16_t x, uint16_t y);
  // Network thread: a completed image for the window, replacing a waiting one
  // of the same shape. When max_pending wait already, the oldest is dropped:
  // returns true with its shape in *dropped.
  bool add_cursor_image(CursorImage image, size_t max_pending, uint32_t *dropped);
  // Network thread: the current shape and visibility. True when the window
  // must be told (the first change since it last took an update).
  bool publish_cursor(uint32_t shape_id, bool visible);
  // Network thread: takes the stream change the window asked for; false when none.
  bool take_change(StreamChange *out);

  // UI thread.
  std::u16string status() const;
  StreamInfo stream_info() const;
  // Moves the cursor state out; the next change is told again.
  void take_cursor_update(CursorUpdate *out);
  // Any of x, y, visible may be null.
  void host_cursor(uint16_t *x, uint16_t *y, bool *visible) const;
  // Stores a stream change for the network thread (the newest wins).
  void request_change(const StreamChange &change);

 private:
  mutable std::mutex mutex_;
  std::u16string status_;
  bool cursor_reset_ = false;
  std::vector<CursorImage> cursor_images_;
  bool cursor_visible_ = false;
  uint32_t cursor_shape_ = 0;
  uint16_t cursor_x_ = 0, cursor_y_ = 0;
  bool cursor_posted_ = false;
  StreamInfo info_;
  StreamChange change_;
  std::atomic<bool> change_requested_{false};
};
