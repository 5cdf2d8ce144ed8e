// Cursor resampling on premultiplied colours: box average for strong shrinking,
// bilinear otherwise, then back to straight alpha.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/cursor/cursor_image.h"

namespace {

// One premultiplied pixel (B*a, G*a, R*a, A) with A in 0..255; four lanes so the
// compiler keeps a pixel in one vector register.
typedef float Px __attribute__((vector_size(16)));

std::vector<Px> premultiply(const uint8_t *src, size_t count) {
  std::vector<Px> out(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t *s = src + 4 * i;
    const float a = float(s[3]) / 255.0f;
    out[i] = Px{float(s[0]) * a, float(s[1]) * a, float(s[2]) * a, float(s[3])};
  }
  return out;
}

// Back to straight alpha; an averaged alpha below one half is transparent black.
inline void unpremultiply(Px v, uint8_t *d) {
  const float a = v[3];
  if (a < 0.5f) {
    std::memset(d, 0, 4);
    return;
  }
  const float k = 255.0f / a;
  for (int c = 0; c < 3; ++c) d[c] = uint8_t(std::min(255.0f, k * v[c] + 0.5f));
  d[3] = uint8_t(std::min(255.0f, a + 0.5f));
}

// The source span [first, last] one destination pixel covers when shrinking.
struct Span {
  int first, last;
};
std::vector<Span> box_spans(int src, int dst, double step) {
  std::vector<Span> out(static_cast<size_t>(dst));
  for (int i = 0; i < dst; ++i) {
    int first = std::min(int(i * step), src - 1);
    int end = std::min(src, int(std::ceil((i + 1) * step)));
    out[size_t(i)] = {first, std::max(first, end - 1)};
  }
  return out;
}

// The two source samples and the weight of the second for one bilinear coordinate.
struct Tap {
  int i0, i1;
  float t;
};
std::vector<Tap> bilinear_taps(int src, int dst, double step) {
  std::vector<Tap> out(static_cast<size_t>(dst));
  for (int i = 0; i < dst; ++i) {
    double f = std::clamp((i + 0.5) * step - 0.5, 0.0, double(src - 1));
    int i0 = int(f);
    out[size_t(i)] = {i0, std::min(i0 + 1, src - 1), float(f - i0)};
  }
  return out;
}

void scale_box(const std::vector<Px> &p, int src_w, int src_h, int dst_w, int dst_h, uint8_t *dst) {
  const auto cols = box_spans(src_w, dst_w, double(src_w) / dst_w);
  const auto rows = box_spans(src_h, dst_h, double(src_h) / dst_h);
  for (int y = 0; y < dst_h; ++y) {
    const Span ry = rows[size_t(y)];
    for (int x = 0; x < dst_w; ++x) {
      const Span rx = cols[size_t(x)];
      double sum[4] = {0, 0, 0, 0};  // double: a 1024-pixel box of floats loses digits
      for (int sy = ry.first; sy <= ry.last; ++sy) {
        const Px *row = p.data() + size_t(sy) * size_t(src_w);
        Px acc = {0, 0, 0, 0};
        for (int sx = rx.first; sx <= rx.last; ++sx) acc += row[sx];
        for (int c = 0; c < 4; ++c) sum[c] += acc[c];
      }
      const double n = double(ry.last - ry.first + 1) * double(rx.last - rx.first + 1);
      Px mean = {float(sum[0] / n), float(sum[1] / n), float(sum[2] / n), float(sum[3] / n)};
      unpremultiply(mean, dst + 4 * (size_t(y) * size_t(dst_w) + size_t(x)));
    }
  }
}

void scale_bilinear(const std::vector<Px> &p, int src_w, int src_h, int dst_w, int dst_h, uint8_t *dst) {
  const auto cols = bilinear_taps(src_w, dst_w, double(src_w) / dst_w);
  const auto rows = bilinear_taps(src_h, dst_h, double(src_h) / dst_h);
  for (int y = 0; y < dst_h; ++y) {
    const Tap ty = rows[size_t(y)];
    const Px *r0 = p.data() + size_t(ty.i0) * size_t(src_w);
    const Px *r1 = p.data() + size_t(ty.i1) * size_t(src_w);
    uint8_t *out = dst + 4 * size_t(y) * size_t(dst_w);
    for (int x = 0; x < dst_w; ++x) {
      const Tap tx = cols[size_t(x)];
      const Px top = r0[tx.i0] + (r0[tx.i1] - r0[tx.i0]) * tx.t;
      const Px bottom = r1[tx.i0] + (r1[tx.i1] - r1[tx.i0]) * tx.t;
      unpremultiply(top + (bottom - top) * ty.t, out + 4 * size_t(x));
    }
  }
}

}  // namespace

std::vector<uint8_t> cursor_scale_bgra(const uint8_t *src, int src_w, int src_h, int dst_w, int dst_h) {
  if (src == nullptr || src_w <= 0 || src_h <= 0 || dst_w <= 0 || dst_h <= 0) return {};
  const size_t src_bytes = size_t(src_w) * size_t(src_h) * 4;
  if (src_w == dst_w && src_h == dst_h) return std::vector<uint8_t>(src, src + src_bytes);
  std::vector<uint8_t> out(size_t(dst_w) * size_t(dst_h) * 4);
  const auto p = premultiply(src, size_t(src_w) * size_t(src_h));
  const double sx = double(src_w) / dst_w, sy = double(src_h) / dst_h;
  if (sx >= 2 || sy >= 2)
    scale_box(p, src_w, src_h, dst_w, dst_h, out.data());
  else
    scale_bilinear(p, src_w, src_h, dst_w, dst_h, out.data());
  return out;
}
