// Video from the host, or a file given to --play, reaches the decoder as Annex
// B access units of any bytes: the input is cut into units as --play does, the
// codec is sniffed from the bytes, and every decoded picture goes through the
// frame planes the upload reads, each byte of them touched (sizes and pixel
// formats change mid-stream in the seeds).
#include <cstdlib>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "fuzz_home.h"
#include "media/playback/access_units.h"
#include "media/video/decoder.h"
#include "media/video/frame_upload.h"

namespace {

constexpr size_t kMaxUnits = 24;  // access units decoded per input, so each input runs fast

uint32_t g_sink = 0;  // keeps the reads of the planes

bool touch_planes(AVFrame *frame) {
  std::vector<uint8_t> scratch;
  FramePlanes p;
  if (!frame_planes(frame, scratch, &p)) return false;
  const int sample = p.sixteen_bit ? 2 : 1;
  if (p.layout.tex_w < p.width || p.layout.tex_h < p.height) abort();
  for (int row = 0; row < p.height; ++row) {
    const uint8_t *y = p.y + size_t(row) * size_t(p.y_stride);
    for (int i = 0; i < p.width * sample; ++i) g_sink += y[i];
  }
  for (int row = 0; row < p.layout.chroma_h; ++row) {
    const uint8_t *uv = p.uv + size_t(row) * size_t(p.uv_stride);
    for (int i = 0; i < p.layout.chroma_w * 2 * sample; ++i) g_sink += uv[i];
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  zz_fuzz::private_home();  // the decoder logs to client.log
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<NalPos> nals = find_nal_units(data, size);
  const int codec = sniff_codec(data, size, nals);
  const std::vector<AccessUnit> units = split_access_units(data, size, nals, codec);
  if (units.empty()) return 0;
  VideoDecoder decoder;
  if (!decoder.open(codec, false, "fuzz")) abort();
  for (size_t i = 0; i < units.size() && i < kMaxUnits; ++i) {
    const AccessUnit &u = units[i];
    decoder.decode(data + u.offset, size_t(u.size), u.key, touch_planes, [] { return false; });
  }
  return 0;
}
