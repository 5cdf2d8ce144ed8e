// A picture on the host's clipboard arrives as PNG bytes, but the decoder
// takes any format Qt reads: any bytes. A decoded picture is ARGB32 within the
// pixel limit; a small one encodes back to PNG that decodes to the same
// pixels, and its opaque copy is opaque.
#include <QCoreApplication>

#include <cstdlib>
#include <vector>

#include "session/clipboard/clipboard_images.h"

namespace {

constexpr qsizetype kRoundTripPixels = 4096;  // pictures re-encoded, so each input runs fast

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  // Image format plug-ins are found through the application object.
  static QCoreApplication app(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  QImage picture;
  if (!decode_png(data, size, &picture)) return 0;
  if (picture.isNull() || picture.format() != QImage::Format_ARGB32) abort();
  if (uint64_t(picture.width()) * uint64_t(picture.height()) > kClipImageMaxPixels) abort();
  if (qsizetype(picture.width()) * picture.height() > kRoundTripPixels) return 0;
  std::vector<uint8_t> png;
  if (!encode_png(picture, &png)) abort();
  QImage again;
  if (!decode_png(png.data(), png.size(), &again) || again != picture) abort();
  const QImage opaque = composite_over_white(picture);
  if (opaque.size() != picture.size()) abort();
  for (int y = 0; y < opaque.height(); ++y)
    for (int x = 0; x < opaque.width(); ++x)
      if (qAlpha(opaque.pixel(x, y)) != 255) abort();
  return 0;
}
