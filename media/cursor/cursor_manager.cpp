// Host cursor shapes by id, their Qt cursors at the video's scale, and cursor
// making from BGRA images.
#include "media/cursor/cursor_manager.h"

#include <QImage>
#include <QPixmap>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace {

constexpr double kScaleMin = 0.05;  // scales outside (kScaleMin, kScaleMax) count as 1
constexpr double kScaleMax = 16.0;

}  // namespace

bool cursor_geometry(const CursorImage &image, double scale, CursorGeometry *out) {
  if (image.width <= 0 || image.height <= 0) return false;
  if (image.pixels.size() != uint64_t(image.width) * uint64_t(image.height) * 4) return false;
  if (!(scale > kScaleMin && scale < kScaleMax)) scale = 1.0;
  // Bound the made cursor, not only the host's shape: a 1024-pixel shape at a
  // large scale would otherwise be a huge image resampled on the UI thread.
  const double longest = double(std::max(image.width, image.height));
  scale = std::min(scale, kCursorSideMax / longest);
  const int w = std::clamp(int(std::lround(image.width * scale)), 1, kCursorSideMax);
  const int h = std::clamp(int(std::lround(image.height * scale)), 1, kCursorSideMax);
  out->width = w;
  out->height = h;
  out->hot_x = std::clamp(int(std::lround(double(image.hot_x) * w / image.width)), 0, w - 1);
  out->hot_y = std::clamp(int(std::lround(double(image.hot_y) * h / image.height)), 0, h - 1);
  return true;
}

std::optional<QCursor> cursor_create(const CursorImage &image, double scale) {
  CursorGeometry g;
  if (!cursor_geometry(image, scale, &g)) return std::nullopt;
  std::vector<uint8_t> pixels = cursor_scale_bgra(image.pixels.data(), image.width, image.height, g.width, g.height);
  if (pixels.empty()) return std::nullopt;
  // Format_ARGB32 is one 0xAARRGGBB word per pixel: B, G, R, A in memory on
  // little-endian machines, the host's byte order.
  QImage img(g.width, g.height, QImage::Format_ARGB32);
  if (img.isNull()) return std::nullopt;
  const size_t row = size_t(g.width) * 4;
  for (int y = 0; y < g.height; ++y) std::memcpy(img.scanLine(y), pixels.data() + size_t(y) * row, row);
  QPixmap pixmap = QPixmap::fromImage(std::move(img));
  if (pixmap.isNull()) return std::nullopt;
  return QCursor(pixmap, g.hot_x, g.hot_y);
}

const QCursor &arrow_cursor() {
  static const QCursor arrow(Qt::ArrowCursor);
  return arrow;
}

void CursorManager::add_shape(CursorImage image) {
  entries_.erase(image.id);
  if (entries_.size() >= kMaxShapes) {
    auto victim = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->first != current_ && (victim == entries_.end() || it->second.added < victim->second.added)) victim = it;
    if (victim != entries_.end()) entries_.erase(victim);
  }
  const uint32_t id = image.id;
  Entry entry;
  entry.image = std::move(image);
  entry.added = ++adds_;
  entries_[id] = std::move(entry);
}

QCursor CursorManager::current() {
  if (!visible_) return QCursor(Qt::BlankCursor);
  auto it = entries_.find(current_);
  if (it == entries_.end()) return arrow_cursor();
  Entry &e = it->second;
  if (e.cursor && std::fabs(e.scale - scale_) <= kScaleSlack) return *e.cursor;
  std::optional<QCursor> made = cursor_create(e.image, scale_);
  if (!made) return e.cursor ? *e.cursor : arrow_cursor();
  e.cursor = std::move(made);
  e.scale = scale_;
  return *e.cursor;
}

void CursorManager::set_scale(double scale) {
  if (scale > 0) scale_ = scale;
}

void CursorManager::clear() {
  entries_.clear();
  current_ = 0;
}
