// Puts the chunks of host cursor shapes back together on the network thread.
#pragma once

#include <tesk.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>

#include "media/cursor/cursor_image.h"

class CursorAssembler {
 public:
  static constexpr size_t kMaxPartial = 8;      // shapes in progress at once
  static constexpr size_t kMaxCompleted = 4096;  // completed ids remembered, newest kept

  // Takes len bytes of shape data for byte offset shape.offset. True exactly
  // when this chunk completed the shape; the image is then moved into *out
  // (when out is not null). Refuses (false, nothing changed) id 0, an id
  // completed since the last reset, sides outside 1..1024, a total that is not
  // width * height * 4, an empty chunk, a chunk reaching past the total and a
  // hot spot outside the image. A known id whose geometry changed starts over;
  // a ninth shape in progress evicts the least recently touched one.
  bool add(const tesk_cursor_shape &shape, const uint8_t *data, size_t len, CursorImage *out);

  // Whether shape_id was completed since the last reset (the newest
  // kMaxCompleted ids are remembered); the network client asks the host again
  // for any shape it holds no complete image of.
  bool is_complete(uint32_t shape_id) const { return completed_.count(shape_id) != 0; }

  // Counts shape_id as never completed, so its chunks are taken again and the
  // network client asks for it (its completed image was lost before use).
  void forget(uint32_t shape_id);

  // Forgets every shape in progress, the completed ids and the use counter
  // (a new stream session starts).
  void reset();

  size_t partial_count() const { return partials_.size(); }

 private:
  struct Partial {
    CursorImage image;                  // pixels zero-filled at creation
    std::map<uint32_t, uint32_t> ranges;  // received bytes, start -> end (exclusive), apart from each other
    uint64_t covered = 0;
    uint64_t last_use = 0;
  };

  void remember_completed(uint32_t shape_id);

  std::map<uint32_t, Partial> partials_;
  std::set<uint32_t> completed_;
  std::deque<uint32_t> completed_order_;  // oldest first, for forgetting past kMaxCompleted
  uint64_t use_counter_ = 0;
};
