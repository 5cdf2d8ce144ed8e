// The window's view of a screen's network client, behind one lock.
#include "session/net/window_snapshot.h"

#include <utility>

// The status string is replaced whole under the lock, and status() hands the UI thread its own
// copy.
void WindowSnapshot::set_status(const std::u16string &text) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = text;
}

void WindowSnapshot::stream_started(const StreamInfo &info) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Clearing the waiting images and raising the reset flag together means the next
  // take_cursor_update gets the reset and no images left from the previous stream.
  cursor_images_.clear();
  cursor_reset_ = true;
  cursor_shape_ = 0;
  cursor_x_ = cursor_y_ = 0;
  cursor_visible_ = false;
  info_ = info;
}

void WindowSnapshot::reset_cursor() {
  std::lock_guard<std::mutex> lock(mutex_);
  cursor_reset_ = true;
}

void WindowSnapshot::set_cursor_position(uint16_t x, uint16_t y) {
  std::lock_guard<std::mutex> lock(mutex_);
  cursor_x_ = x;
  cursor_y_ = y;
}

bool WindowSnapshot::add_cursor_image(CursorImage image, size_t max_pending, uint32_t *dropped) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Any waiting image with the same id is removed first, so a replacement never counts toward
  // max_pending and never causes a drop.
  std::erase_if(cursor_images_, [&](const CursorImage &i) { return i.id == image.id; });
  bool dropped_one = false;
  // The non-empty test keeps a max_pending of 0 from touching front() on an empty vector; in that
  // case the image is still pushed.
  if (cursor_images_.size() >= max_pending && !cursor_images_.empty()) {
    if (dropped) *dropped = cursor_images_.front().id;
    dropped_one = true;
    cursor_images_.erase(cursor_images_.begin());
  }
  cursor_images_.push_back(std::move(image));
  return dropped_one;
}

bool WindowSnapshot::publish_cursor(uint32_t shape_id, bool visible) {
  std::lock_guard<std::mutex> lock(mutex_);
  cursor_shape_ = shape_id;
  cursor_visible_ = visible;
  // cursor_posted_ stays true until take_cursor_update, so a burst of shape or visibility changes
  // yields one true return, and the window reads only the latest values.
  if (cursor_posted_) return false;
  cursor_posted_ = true;
  return true;
}

bool WindowSnapshot::take_change(StreamChange *out) {
  // The atomic exchange lets the network thread return without taking the lock when nothing was
  // asked; the flag is cleared before the change is read.
  if (!change_requested_.exchange(false)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (out) *out = change_;
  return true;
}

std::u16string WindowSnapshot::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

StreamInfo WindowSnapshot::stream_info() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return info_;
}

void WindowSnapshot::take_cursor_update(CursorUpdate *out) {
  if (!out) return;
  std::lock_guard<std::mutex> lock(mutex_);
  out->reset = cursor_reset_;
  out->images = std::move(cursor_images_);
  // The clear makes the moved-from vector a defined empty one for the next images.
  cursor_images_.clear();
  out->visible = cursor_visible_;
  out->shape_id = cursor_shape_;
  out->x = cursor_x_;
  out->y = cursor_y_;
  cursor_reset_ = false;
  cursor_posted_ = false;
}

void WindowSnapshot::host_cursor(uint16_t *x, uint16_t *y, bool *visible) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (x) *x = cursor_x_;
  if (y) *y = cursor_y_;
  if (visible) *visible = cursor_visible_;
}

// The change is written under the lock before the flag is raised, so a take_change that sees the
// flag reads a complete change.
void WindowSnapshot::request_change(const StreamChange &change) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    change_ = change;
  }
  change_requested_.store(true);
}
