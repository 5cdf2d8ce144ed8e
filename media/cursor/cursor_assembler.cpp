// Cursor shape assembly: chunk checks, byte-range merging and completion.
#include "media/cursor/cursor_assembler.h"

#include <cstring>
#include <utility>

bool CursorAssembler::add(const tesk_cursor_shape &shape, const uint8_t *data, size_t len, CursorImage *out) {
  // A completed id is refused before any other check, so late or repeated chunks of a finished
  // shape never open a new partial.
  if (shape.shape_id == 0 || completed_.count(shape.shape_id) != 0) return false;
  if (shape.width < 1 || shape.width > kCursorSideMax || shape.height < 1 || shape.height > kCursorSideMax)
    return false;
  // At most 1024 * 1024 * 4 = 4 MiB, so offsets and range ends fit in 32 bits.
  const uint64_t total = uint64_t(shape.width) * shape.height * 4;
  // In 64 bits: a 32-bit offset + len could wrap around and pass.
  if (shape.total != total || data == nullptr || len < 1 || shape.offset > total || len > total - shape.offset)
    return false;
  if (shape.hot_x >= shape.width || shape.hot_y >= shape.height) return false;

  auto it = partials_.find(shape.shape_id);
  // A geometry change drops the old partial together with its ranges, so bytes of two different
  // images never mix.
  if (it != partials_.end()) {
    const CursorImage &img = it->second.image;
    if (img.width != shape.width || img.height != shape.height || img.hot_x != shape.hot_x ||
        img.hot_y != shape.hot_y) {
      partials_.erase(it);
      it = partials_.end();
    }
  }
  if (it == partials_.end()) {
    // Evicts the entry with the smallest last_use, found by a linear scan over at most kMaxPartial
    // entries.
    if (partials_.size() >= kMaxPartial) {
      auto oldest = partials_.begin();
      for (auto p = partials_.begin(); p != partials_.end(); ++p)
        if (p->second.last_use < oldest->second.last_use) oldest = p;
      partials_.erase(oldest);
    }
    Partial fresh;
    fresh.image.id = shape.shape_id;
    fresh.image.width = shape.width;
    fresh.image.height = shape.height;
    fresh.image.hot_x = shape.hot_x;
    fresh.image.hot_y = shape.hot_y;
    fresh.image.pixels.assign(size_t(total), 0);
    it = partials_.emplace(shape.shape_id, std::move(fresh)).first;
  }

  Partial &p = it->second;
  p.last_use = ++use_counter_;
  // Bytes are copied before the merge, so an overlapping chunk overwrites earlier bytes.
  std::memcpy(p.image.pixels.data() + shape.offset, data, len);

  // Merge [start, end) into the ranges; touching ranges merge too.
  uint32_t start = shape.offset;
  uint32_t end = uint32_t(shape.offset + len);  // <= total <= 4 MiB
  // Only the range just before upper_bound(start) can overlap or touch the chunk. Example: with
  // ranges {0→100, 200→300}, a chunk 100..200 absorbs 0→100 (start becomes 0), then 200→300 (200
  // <= end, so end becomes 300). The result is one range {0→300} with covered = 300.
  auto r = p.ranges.upper_bound(start);
  if (r != p.ranges.begin()) {
    auto prev = std::prev(r);
    if (prev->second >= start) {
      start = prev->first;
      if (prev->second > end) end = prev->second;
      p.covered -= prev->second - prev->first;
      p.ranges.erase(prev);
    }
  }
  while (r != p.ranges.end() && r->first <= end) {
    if (r->second > end) end = r->second;
    p.covered -= r->second - r->first;
    r = p.ranges.erase(r);
  }
  p.ranges.emplace(start, end);
  p.covered += end - start;

  // Ranges stay disjoint inside [0, total), so covered reaches total only when the single range
  // [0, total) remains.
  if (p.covered < total) return false;
  remember_completed(shape.shape_id);
  // With out null the image is discarded, but the id still counts as completed.
  if (out) *out = std::move(p.image);
  partials_.erase(it);
  return true;
}

// The deque holds each id once, because add never completes an id already in completed_. The
// 4097th id pushes out the oldest.
void CursorAssembler::remember_completed(uint32_t shape_id) {
  completed_.insert(shape_id);
  completed_order_.push_back(shape_id);
  if (completed_order_.size() > kMaxCompleted) {
    completed_.erase(completed_order_.front());
    completed_order_.pop_front();
  }
}

void CursorAssembler::forget(uint32_t shape_id) {
  // Unknown ids change nothing; a known id is also removed from the order deque, by a linear
  // search.
  if (completed_.erase(shape_id) == 0) return;
  std::erase(completed_order_, shape_id);
}

void CursorAssembler::reset() {
  partials_.clear();
  completed_.clear();
  completed_order_.clear();
  use_counter_ = 0;
}
