// PNG encoding, bounded decoding, downscaling and compositing for clipboard pictures.
#include "session/clipboard/clipboard_images.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QImageWriter>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace {

// Aims each round a little under the limit, since PNG size does not shrink in exact step with the
// pixel count.
constexpr double kShrinkMargin = 0.95;
// Bounds of one round's factor: at least 0.3, so a single round never shrinks the picture too far,
// and at most 0.9, so every round shrinks it by at least a tenth and the loop ends.
constexpr double kShrinkMin = 0.3, kShrinkMax = 0.9;
constexpr int kLogLine = 256;

}  // namespace

bool encode_png(const QImage &picture, std::vector<uint8_t> *out) {
  if (picture.isNull()) return false;
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly)) return false;
  QImageWriter writer(&buffer, "png");
  // ARGB32 makes the PNG keep alpha; out is written only on success.
  if (!writer.write(picture.convertToFormat(QImage::Format_ARGB32))) return false;
  out->assign(bytes.begin(), bytes.end());
  return true;
}

bool decode_png(const uint8_t *data, size_t len, QImage *out) {
  if (!data || len == 0) return false;
  const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), static_cast<qsizetype>(len));
  QBuffer buffer;
  buffer.setData(bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return false;
  // Qt's default allocation limit stays in force: it refuses pictures whose
  // pixels would need more memory than it allows, before allocating them.
  QImageReader reader(&buffer);
  // The size comes from the header alone, so a small file that declares a huge picture is refused
  // here without decoding. An invalid size falls through to the check after reading.
  const QSize size = reader.size();
  if (size.isValid() && static_cast<uint64_t>(size.width()) * static_cast<uint64_t>(size.height()) > kClipImageMaxPixels)
    return false;
  QImage picture;
  if (!reader.read(&picture) || picture.isNull()) return false;
  if (static_cast<uint64_t>(picture.width()) * static_cast<uint64_t>(picture.height()) > kClipImageMaxPixels) return false;
  *out = picture.convertToFormat(QImage::Format_ARGB32);
  return !out->isNull();
}

bool png_for_sending(std::vector<uint8_t> *png, const QImage *source, const ClipLog &log) {
  if (png->size() <= kClipPngMaxBytes) return true;
  QImage decoded;
  if (!source) {
    if (!decode_png(png->data(), png->size(), &decoded)) {
      log("clipboard: local PNG could not be decoded");
      return false;
    }
    source = &decoded;
  }
  // scale is cumulative and always applied to source, so each round resizes the original rather
  // than the last result. Example: a 64 MiB PNG gives sqrt(16/64) × 0.95 = 0.475, so 4000x3000
  // becomes 1900x1425.
  double scale = 1.0;
  char line[kLogLine];
  while (png->size() > kClipPngMaxBytes) {
    const double factor =
        std::clamp(std::sqrt(static_cast<double>(kClipPngMaxBytes) / static_cast<double>(png->size())) * kShrinkMargin,
                   kShrinkMin, kShrinkMax);
    scale *= factor;
    // Never below one pixel, however small the scale gets.
    const int w = std::max(1, static_cast<int>(source->width() * scale));
    const int h = std::max(1, static_cast<int>(source->height() * scale));
    const QImage scaled = source->scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    std::vector<uint8_t> next;
    if (scaled.isNull() || !encode_png(scaled, &next)) {
      log("clipboard: local image could not be downscaled");
      return false;
    }
    *png = std::move(next);
    std::snprintf(line, sizeof line, "clipboard: image %dx%d downscaled to %dx%d (%zu B PNG) to fit 16 MB",
                  source->width(), source->height(), w, h, png->size());
    log(line);
  }
  return true;
}

QImage composite_over_white(const QImage &picture) {
  QImage out = picture.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < out.height(); ++y) {
    auto *px = reinterpret_cast<QRgb *>(out.scanLine(y));
    for (int x = 0; x < out.width(); ++x) {
      // The loop reads straight (not premultiplied) channels, because the picture was converted to
      // ARGB32 first.
      const uint32_t a = qAlpha(px[x]);
      // c over white: 255 - a * (255 - c) / 255, rounded as the integer form
      // (65,152 - a * (255 - c)) / 255 gives.
      auto over = [a](uint32_t c) { return static_cast<int>((65152 - a * (255 - c)) / 255); };
      // a × (255 − c) is at most 65,025, below 65,152, so the unsigned subtraction never wraps.
      // Example: a = 128, c = 0 gives 32,512 / 255 = 127.
      px[x] = qRgba(over(qRed(px[x])), over(qGreen(px[x])), over(qBlue(px[x])), 255);
    }
  }
  return out;
}
