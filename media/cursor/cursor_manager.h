// The host's cursor shapes of one screen window, turned into Qt cursors at the
// scale the video is shown at. UI thread only.
#pragma once

#include <QCursor>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "media/cursor/cursor_image.h"

// Size and hot spot of the cursor cursor_create makes from image at scale: a
// scale not strictly between 0.05 and 16 counts as 1; each side is at most
// kCursorSideMax (the aspect kept) and the hot spot follows the factor actually
// used, inside the cursor. False when the image's sides are not positive or its
// pixels are not width * height * 4 bytes.
struct CursorGeometry {
  int width = 0, height = 0;
  int hot_x = 0, hot_y = 0;
};
bool cursor_geometry(const CursorImage &image, double scale, CursorGeometry *out);

// A new cursor from a straight-alpha BGRA image (resampled with
// cursor_scale_bgra to cursor_geometry's size), or nothing when the image is
// unusable or the pixmap cannot be made. Needs a QGuiApplication.
std::optional<QCursor> cursor_create(const CursorImage &image, double scale);

// The standard arrow, shown while the current shape has no image yet.
const QCursor &arrow_cursor();

class CursorManager {
 public:
  static constexpr size_t kMaxShapes = 64;
  static constexpr double kScaleSlack = 0.01;  // a cursor made within this of the scale is kept

  // Keeps image under its id, replacing an earlier image of that id. With
  // kMaxShapes images held, the oldest one that is not the current shape goes.
  void add_shape(CursorImage image);

  // The cursor to show now: the blank cursor while the host's cursor is hidden,
  // the arrow while the current shape has no image, else the shape's cursor at
  // the current scale (made on demand; when that fails, the shape's previous
  // cursor or the arrow). The window applies it with setCursor after every
  // change it makes here; a cursor it still shows stays valid after the
  // manager replaces or drops it.
  QCursor current();

  // Picture pixels per host pixel. Values of 0 or less are ignored; cursors are
  // remade lazily by current().
  void set_scale(double scale);

  // Forgets every image and cursor; the current id becomes 0, visibility stays.
  void clear();

  // Written by the window from each cursor update of the network client.
  void set_visible(bool visible) { visible_ = visible; }
  void set_current(uint32_t shape_id) { current_ = shape_id; }

  bool visible() const { return visible_; }
  uint32_t current_id() const { return current_; }
  double scale() const { return scale_; }
  bool has_shape(uint32_t shape_id) const { return entries_.count(shape_id) != 0; }
  size_t shape_count() const { return entries_.size(); }

 private:
  struct Entry {
    CursorImage image;
    std::optional<QCursor> cursor;  // made on demand
    double scale = 0;               // the scale cursor was made for
    uint64_t added = 0;             // order of arrival, for choosing what to drop
  };

  std::unordered_map<uint32_t, Entry> entries_;
  bool visible_ = true;
  uint32_t current_ = 0;
  double scale_ = 1.0;
  uint64_t adds_ = 0;
};
