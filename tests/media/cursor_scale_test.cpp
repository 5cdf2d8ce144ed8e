// Cursor resampling on premultiplied colours, and the size and hot spot of a made cursor.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "media/cursor/cursor_image.h"
#include "media/cursor/cursor_manager.h"

namespace {

using Bgra = std::array<int, 4>;

Bgra pixel_at(const std::vector<uint8_t> &img, int w, int x, int y) {
  // Row-major BGRA: the pixel (x, y) starts at 4 * (y * w + x). The size_t keeps y * w from
  // overflowing int.
  const uint8_t *p = img.data() + 4 * (size_t(y) * w + x);
  return {p[0], p[1], p[2], p[3]};
}

// Joins the pixels in order, casting each component to a byte.
std::vector<uint8_t> image_of(std::initializer_list<Bgra> px) {
  std::vector<uint8_t> out;
  for (const auto &p : px)
    for (int c : p) out.push_back(uint8_t(c));
  return out;
}

std::vector<uint8_t> random_image(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(size_t(w) * h * 4);
  for (auto &b : out) b = uint8_t(rng());
  // Alpha is zeroed on every fourth pixel while its colour bytes stay random, so colour hidden
  // under zero alpha must not leak into the output.
  for (size_t i = 3; i < out.size(); i += 16) out[i] = 0;  // some fully transparent, coloured pixels
  return out;
}

// The resampler written out plainly in double, for comparison.
std::vector<uint8_t> oracle(const std::vector<uint8_t> &src, int sw, int sh, int dw, int dh) {
  auto pm = [&](int x, int y, int c) {
    const uint8_t *p = src.data() + 4 * (size_t(y) * sw + x);
    // Premultiplies colour by alpha / 255 and returns alpha unchanged, so a transparent pixel adds
    // nothing to any colour sum.
    return c == 3 ? double(p[3]) : p[c] * (p[3] / 255.0);
  };
  // sx and sy are source pixels per destination pixel: above 1 shrinks, below 1 enlarges.
  const double sx = double(sw) / dw, sy = double(sh) / dh;
  std::vector<uint8_t> out(size_t(dw) * dh * 4);
  for (int y = 0; y < dh; ++y)
    for (int x = 0; x < dw; ++x) {
      double v[4] = {0, 0, 0, 0};
      // A box average is used once either axis shrinks by 2 or more. Otherwise both axes use
      // bilinear sampling, so 32 to 20 wide (sx 1.6) is still bilinear.
      if (sx >= 2 || sy >= 2) {
        // The box spans floor(x * sx) to ceil((x + 1) * sx) - 1, clipped to the image and never
        // empty. At sx 2, destination x 3 averages source columns 6 and 7.
        int x0 = int(x * sx), x1 = std::max(x0, std::min(sw, int(std::ceil((x + 1) * sx))) - 1);
        int y0 = int(y * sy), y1 = std::max(y0, std::min(sh, int(std::ceil((y + 1) * sy))) - 1);
        for (int c = 0; c < 4; ++c) {
          for (int yy = y0; yy <= y1; ++yy)
            for (int xx = x0; xx <= x1; ++xx) v[c] += pm(xx, yy, c);
          v[c] /= double(x1 - x0 + 1) * (y1 - y0 + 1);
        }
      } else {
        // Maps destination pixel centres to source centres and clamps at the border. For 2 to 4 at
        // x 1: 1.5 * 0.5 - 0.5 = 0.25, a weight of 0.25 on column 1. At x 0 the value -0.25 clamps
        // to 0.
        double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, sw - 1.0);
        double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, sh - 1.0);
        int x0 = int(fx), x1 = std::min(x0 + 1, sw - 1), y0 = int(fy), y1 = std::min(y0 + 1, sh - 1);
        for (int c = 0; c < 4; ++c) {
          // Interpolates the premultiplied values along x in both rows, then blends the two rows
          // by the fraction along y.
          double top = pm(x0, y0, c) * (1 - (fx - x0)) + pm(x1, y0, c) * (fx - x0);
          double bottom = pm(x0, y1, c) * (1 - (fx - x0)) + pm(x1, y1, c) * (fx - x0);
          v[c] = top * (1 - (fy - y0)) + bottom * (fy - y0);
        }
      }
      uint8_t *d = out.data() + 4 * (size_t(y) * dw + x);
      // An averaged alpha under one half rounds to zero, so the pixel keeps the all-zero bytes it
      // was created with.
      if (v[3] < 0.5) continue;
      // Un-premultiplies by scaling with 255 / alpha, rounds to nearest and caps at 255.
      for (int c = 0; c < 3; ++c) d[c] = uint8_t(std::min(255.0, 255.0 / v[3] * v[c] + 0.5));
      d[3] = uint8_t(std::min(255.0, v[3] + 0.5));
    }
  return out;
}

// Largest per-byte difference between two images of equal size.
int max_diff(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  int m = 0;
  // Walks the length of a, so b must be at least that long.
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
  return m;
}

TEST(CursorScale, EqualSizeIsAnIdenticalCopy) {
  const auto src = random_image(17, 9, 1);
  // The random image has coloured pixels at alpha 0. An exact match means equal sizes skip the
  // premultiplied path, which would zero those colours.
  EXPECT_EQ(cursor_scale_bgra(src.data(), 17, 9, 17, 9), src);
}

TEST(CursorScale, RefusesMissingSourceAndEmptySizes) {
  const auto src = random_image(4, 4, 1);
  EXPECT_TRUE(cursor_scale_bgra(nullptr, 4, 4, 2, 2).empty());
  // A null source, or any side at zero or below, gives an empty result rather than an image.
  for (auto [sw, sh, dw, dh] : {std::array{0, 4, 2, 2}, {4, -1, 2, 2}, {4, 4, 0, 2}, {4, 4, 2, -3}})
    EXPECT_TRUE(cursor_scale_bgra(src.data(), sw, sh, dw, dh).empty()) << sw << " " << sh << " " << dw << " " << dh;
}

TEST(CursorScale, AveragesPremultipliedSoTransparentNeighboursLeaveNoFringe) {
  struct Case {
    const char *name;
    std::vector<uint8_t> src;
    int w;
    Bgra want;
  } cases[] = {
      // Straight averaging would give B127 R127: a purple too dark and too red.
      {"half-transparent red beside opaque blue", image_of({{0, 0, 255, 128}, {255, 0, 0, 255}}), 2, {170, 0, 85, 192}},
      // Straight averaging would give R127: a dark fringe around the shape.
      {"transparent black beside opaque red", image_of({{0, 0, 0, 0}, {0, 0, 255, 255}}), 2, {0, 0, 255, 128}},
      {"coloured but transparent", image_of({{255, 255, 255, 0}, {255, 255, 255, 0}}), 2, {0, 0, 0, 0}},
      {"averaged alpha below one half", image_of({{255, 255, 255, 1}, {9, 9, 9, 0}, {9, 9, 9, 0}, {9, 9, 9, 0}}), 4,
       {0, 0, 0, 0}},
      {"averaged alpha of one half stays", image_of({{255, 255, 255, 1}, {9, 9, 9, 0}}), 2, {255, 255, 255, 1}},
  };
  for (const auto &c : cases) {
    // A row of w pixels shrunk to 1 x 1 has sx = w >= 2, so the whole row is box-averaged. In the
    // first case: premultiplied R 128 and B 255, averaged B 127.5, R 64, A 191.5;
    // un-premultiplying gives B 170, R 85 and alpha 192.
    auto out = cursor_scale_bgra(c.src.data(), c.w, 1, 1, 1);
    ASSERT_EQ(out.size(), 4u) << c.name;
    EXPECT_EQ(pixel_at(out, 1, 0, 0), c.want) << c.name;
  }
}

TEST(CursorScale, ShrinkingByTwoAveragesBlocks) {
  const auto src = random_image(32, 32, 2);
  const auto out = cursor_scale_bgra(src.data(), 32, 32, 16, 16);
  ASSERT_EQ(out.size(), 16u * 16 * 4);
  // A difference of at most 1 allows for rounding between the double oracle and the real code.
  EXPECT_LE(max_diff(out, oracle(src, 32, 32, 16, 16)), 1);
  // Uneven and one-sided shrinking: boxes of 2 or 3 source pixels, 1 x 7 boxes.
  const auto odd = random_image(37, 7, 3);
  EXPECT_LE(max_diff(cursor_scale_bgra(odd.data(), 37, 7, 13, 7), oracle(odd, 37, 7, 13, 7)), 1);
  EXPECT_LE(max_diff(cursor_scale_bgra(odd.data(), 37, 7, 37, 1), oracle(odd, 37, 7, 37, 1)), 1);
}

TEST(CursorScale, UpscalingIsBilinear) {
  // Opaque 2 x 2 of blue values 0, 100 / 200, 40 to 4 x 4: sample positions
  // clamp at the borders and weigh 0.25 / 0.75 inside.
  const auto src = image_of({{0, 0, 0, 255}, {100, 0, 0, 255}, {200, 0, 0, 255}, {40, 0, 0, 255}});
  const auto out = cursor_scale_bgra(src.data(), 2, 2, 4, 4);
  struct Probe {
    int x, y, blue;
  } probes[] = {
      {0, 0, 0},    {3, 0, 100}, {0, 3, 200}, {3, 3, 40},
      {1, 0, 25},   // 0 + 100 * 0.25
      {1, 1, 59},   // rows 25 and 160 mixed 0.75 / 0.25: 58.75
      {2, 2, 79},   // rows 75 and 80 mixed 0.25 / 0.75: 78.75
  };
  for (const auto &p : probes) EXPECT_EQ(pixel_at(out, 4, p.x, p.y)[0], p.blue) << p.x << "," << p.y;
  const auto src2 = random_image(32, 32, 4);
  // 32 to 48 enlarges both axes by 1.5. 32 to 20 x 40 shrinks x by 1.6 (under 2) and enlarges y,
  // so both axes stay bilinear.
  EXPECT_LE(max_diff(cursor_scale_bgra(src2.data(), 32, 32, 48, 48), oracle(src2, 32, 32, 48, 48)), 1);
  EXPECT_LE(max_diff(cursor_scale_bgra(src2.data(), 32, 32, 20, 40), oracle(src2, 32, 32, 20, 40)), 1);
}

TEST(CursorGeometry, SizeAndHotSpotFollowTheScaleActuallyUsed) {
  auto image = [](int w, int h, int hx, int hy) {
    CursorImage i;
    i.id = 1;
    i.width = w;
    i.height = h;
    i.hot_x = hx;
    i.hot_y = hy;
    i.pixels.assign(size_t(w) * h * 4, 0);
    return i;
  };
  struct Case {
    const char *name;
    CursorImage img;
    double scale;
    CursorGeometry want;
  } cases[] = {
      {"one and a half", image(32, 32, 31, 31), 1.5, {48, 48, 47, 47}},
      {"scale 20 counts as 1", image(32, 32, 3, 4), 20, {32, 32, 3, 4}},
      {"scale 0.05 counts as 1", image(32, 32, 3, 4), 0.05, {32, 32, 3, 4}},
      {"just above 0.05", image(32, 32, 31, 0), 0.06, {2, 2, 1, 0}},
      {"never below one pixel", image(3, 1, 0, 0), 0.1, {1, 1, 0, 0}},
      {"a 1024 square at 15.9 stays 1024", image(1024, 1024, 512, 1023), 15.9, {1024, 1024, 512, 1023}},
      {"sides clamped, aspect kept", image(100, 50, 99, 49), 15, {1024, 512, 1014, 502}},
      {"wide shape", image(300, 20, 0, 19), 4, {1024, 68, 0, 65}},
  };
  for (const auto &c : cases) {
    CursorGeometry g;
    ASSERT_TRUE(cursor_geometry(c.img, c.scale, &g)) << c.name;
    EXPECT_EQ(g.width, c.want.width) << c.name;
    EXPECT_EQ(g.height, c.want.height) << c.name;
    EXPECT_EQ(g.hot_x, c.want.hot_x) << c.name;
    EXPECT_EQ(g.hot_y, c.want.hot_y) << c.name;
  }
  CursorGeometry g;
  CursorImage short_pixels = image(4, 4, 0, 0);
  short_pixels.pixels.pop_back();
  // A pixel buffer one byte short of width * height * 4 is refused, as is a zero width.
  EXPECT_FALSE(cursor_geometry(short_pixels, 1, &g));
  EXPECT_FALSE(cursor_geometry(image(0, 4, 0, 0), 1, &g));
}

}  // namespace
