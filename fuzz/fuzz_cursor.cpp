// Host cursor shapes arrive in chunks of fuzzed geometry, order and overlap;
// the assembler puts them together and every completed image goes through the
// scaler and the cursor geometry at a fuzzed size and scale.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "media/cursor/cursor_assembler.h"
#include "media/cursor/cursor_image.h"
#include "media/cursor/cursor_manager.h"

namespace {

constexpr int kScaleSideMax = 96;  // made cursors stay small, so each input runs fast

void check_scaled(const CursorImage &img, int w, int h) {
  const std::vector<uint8_t> out = cursor_scale_bgra(img.pixels.data(), img.width, img.height, w, h);
  if (out.size() != size_t(w) * size_t(h) * 4) abort();
  if (w == img.width && h == img.height) {
    if (out != img.pixels) abort();
    return;
  }
  // Resampled, a transparent pixel carries no colour.
  for (size_t i = 0; i < out.size(); i += 4)
    if (out[i + 3] == 0 && (out[i] | out[i + 1] | out[i + 2])) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zz_fuzz::Input in{data, size};
  CursorAssembler a;
  while (in.n) {
    const uint8_t op = in.byte();
    if (op == 0xFF) {
      a.reset();
      continue;
    }
    tesk_cursor_shape s{};
    s.shape_id = in.byte() % 12u;
    // Mostly small sides so that shapes complete; now and then any.
    s.width = (op & 1) ? in.u16() : uint16_t(in.byte() % 24);
    s.height = (op & 1) ? in.u16() : uint16_t(in.byte() % 24);
    s.hot_x = in.byte() % 26u;
    s.hot_y = in.byte() % 26u;
    s.total = (op & 2) ? in.u32() : uint32_t(s.width) * s.height * 4;
    s.offset = (op & 4) ? in.u32() : uint32_t(uint64_t(in.u16()) * 4 % (uint64_t(s.total) + 1));
    size_t want = (op & 8) ? size_t(s.total) - std::min<size_t>(s.offset, s.total) : size_t(in.byte()) * 4;
    size_t got = 0;
    const uint8_t *chunk = in.take(want, &got);
    CursorImage img;
    if (!a.add(s, chunk, got, (op & 16) ? nullptr : &img)) continue;
    if (a.partial_count() > CursorAssembler::kMaxPartial || !a.is_complete(s.shape_id)) abort();
    if (op & 16) continue;
    if (img.id != s.shape_id || img.width < 1 || img.height < 1 || img.width > kCursorSideMax ||
        img.height > kCursorSideMax || img.hot_x < 0 || img.hot_x >= img.width || img.hot_y < 0 ||
        img.hot_y >= img.height || img.pixels.size() != size_t(img.width) * size_t(img.height) * 4)
      abort();
    check_scaled(img, 1 + in.byte() % kScaleSideMax, 1 + in.byte() % kScaleSideMax);
    CursorGeometry g;
    const double scale = double(in.u16()) / 1024.0;
    if (cursor_geometry(img, scale, &g) &&
        (g.width < 1 || g.height < 1 || g.width > kCursorSideMax || g.height > kCursorSideMax || g.hot_x < 0 ||
         g.hot_x >= g.width || g.hot_y < 0 || g.hot_y >= g.height))
      abort();
  }
  return 0;
}
