// Colour constants re-derived from each standard's Kr and Kb, and the planes of odd-sized pictures.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <vector>

#include "media/video/colour.h"
#include "media/video/frame_upload.h"

namespace {

// A colour space value with its Kr and Kb, from which the test re-derives the expected matrix; Kg
// is 1 − Kr − Kb.
struct Standard {
  int space;
  double kr, kb;
};

// Every AVColorSpace the pipeline distinguishes, and two that fall back to BT.709.
const Standard kStandards[] = {
    {AVCOL_SPC_BT470BG, 0.299, 0.114},     {AVCOL_SPC_SMPTE170M, 0.299, 0.114},
    {AVCOL_SPC_BT2020_NCL, 0.2627, 0.0593}, {AVCOL_SPC_BT2020_CL, 0.2627, 0.0593},
    {AVCOL_SPC_BT709, 0.2126, 0.0722},      {AVCOL_SPC_UNSPECIFIED, 0.2126, 0.0722},
    {AVCOL_SPC_FCC, 0.2126, 0.0722},
};

TEST(ColourConstants, MatchTheMatrixDerivedFromKrAndKbForEveryRange) {
  for (const Standard &st : kStandards) {
    for (bool full : {true, false}) {
      const double kg = 1 - st.kr - st.kb;
      // Limited range stretches 219 luma steps and 224 chroma steps to 255, so ys = 255/219 ≈
      // 1.164; full range keeps 1.
      const double ys = full ? 1 : 255.0 / 219, cs = full ? 1 : 255.0 / 224;
      const double r_cr = 2 * (1 - st.kr), b_cb = 2 * (1 - st.kb);
      // For BT.709, Kg = 0.7152, g_cb = −2·0.0722·0.9278/0.7152 ≈ −0.1873 and g_cr =
      // −2·0.2126·0.7874/0.7152 ≈ −0.4681.
      const double g_cb = -2 * st.kb * (1 - st.kb) / kg, g_cr = -2 * st.kr * (1 - st.kr) / kg;
      // The last two arguments are expected back unchanged as uvScale[0] and uvScale[1].
      const CscBlock b = csc_block(st.space, full, 0.5f, 0.25f);
      const double tol = 2e-4;  // the standards round Kr/Kb-derived values to four places
      SCOPED_TRACE(testing::Message() << "space " << st.space << (full ? " full" : " limited"));
      EXPECT_NEAR(b.rowR[0], ys, 1e-6);
      // The tolerance is 0: R has no Cb term and B no Cr term, exactly.
      EXPECT_NEAR(b.rowR[1], 0, 0);
      EXPECT_NEAR(b.rowR[2], r_cr * cs, tol);
      EXPECT_NEAR(b.rowG[0], ys, 1e-6);
      EXPECT_NEAR(b.rowG[1], g_cb * cs, tol);
      EXPECT_NEAR(b.rowG[2], g_cr * cs, tol);
      EXPECT_NEAR(b.rowB[0], ys, 1e-6);
      EXPECT_NEAR(b.rowB[1], b_cb * cs, tol);
      EXPECT_NEAR(b.rowB[2], 0, 0);
      // Limited range puts black at 16/255; chroma is centred at 128/255 in both ranges.
      EXPECT_NEAR(b.offset[0], full ? 0 : 16.0 / 255, 1e-7);
      EXPECT_NEAR(b.offset[1], 128.0 / 255, 1e-7);
      EXPECT_NEAR(b.offset[2], 128.0 / 255, 1e-7);
      // Index 3 of each row and of the offset, and uvScale[2] and [3], are expected to add up to
      // exactly zero.
      EXPECT_EQ(b.rowR[3] + b.rowG[3] + b.rowB[3] + b.offset[3] + b.uvScale[2] + b.uvScale[3], 0.0f);
      EXPECT_EQ(b.uvScale[0], 0.5f);
      EXPECT_EQ(b.uvScale[1], 0.25f);
      // White and black map to themselves in their range.
      const double y_white = full ? 1 : 235.0 / 255, y_black = full ? 0 : 16.0 / 255;
      // With chroma at its centre only row[0] acts: limited white gives (235 − 16)/255 × 255/219 =
      // 1 in every channel.
      for (const float *row : {b.rowR, b.rowG, b.rowB}) {
        EXPECT_NEAR(row[0] * (y_white - b.offset[0]), 1.0, 1e-5);
        EXPECT_NEAR(row[0] * (y_black - b.offset[0]), 0.0, 1e-6);
      }
    }
  }
}

// An unspecified range counts as full; only AVCOL_RANGE_MPEG is limited.
TEST(ColourConstants, OnlyTheLimitedRangeIsLimited) {
  EXPECT_FALSE(csc_full_range(AVCOL_RANGE_MPEG));
  EXPECT_TRUE(csc_full_range(AVCOL_RANGE_JPEG));
  EXPECT_TRUE(csc_full_range(AVCOL_RANGE_UNSPECIFIED));
}

// A synthetic planar frame whose samples name their plane, row and column.
struct SyntheticFrame {
  // Owned by this object and released by the destructor.
  AVFrame *f = av_frame_alloc();
  SyntheticFrame(int w, int h, AVPixelFormat fmt) {
    f->width = w;
    f->height = h;
    f->format = fmt;
    // Alignment 0 lets libavutil choose, so a row may be wider than the picture and writes index
    // by linesize.
    av_frame_get_buffer(f, 0);
    // Each sample is p·64 + y·8 + x: plane 1 starts at 64 and plane 2 at 128, so a value read back
    // names its source.
    for (int p = 0; p < 3; ++p) {
      // 4:2:0 chroma planes are half size rounded up: 5×3 luma gives 3×2 chroma.
      const int pw = p == 0 ? w : (w + 1) / 2, ph = p == 0 ? h : (h + 1) / 2;
      for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x) f->data[p][y * f->linesize[p] + x] = static_cast<uint8_t>(p * 64 + y * 8 + x);
    }
  }
  ~SyntheticFrame() { av_frame_free(&f); }
};

// A 5×3 picture is padded to a 6×4 texture, and uv_x = 5/6 and uv_y = 3/4 are the fractions the
// picture covers.
TEST(FramePlanes, OddPicturesUsePaddedTexturesAndEveryChromaPair) {
  SyntheticFrame s(5, 3, AV_PIX_FMT_YUV420P);
  s.f->color_range = AVCOL_RANGE_MPEG;
  std::vector<uint8_t> scratch;
  FramePlanes p;
  ASSERT_TRUE(frame_planes(s.f, scratch, &p));
  EXPECT_EQ(p.layout.tex_w, 6);
  EXPECT_EQ(p.layout.tex_h, 4);
  EXPECT_EQ(p.layout.chroma_w, 3);
  EXPECT_EQ(p.layout.chroma_h, 2);
  EXPECT_FLOAT_EQ(p.layout.uv_x, 5.0f / 6);
  EXPECT_FLOAT_EQ(p.layout.uv_y, 3.0f / 4);
  EXPECT_EQ(p.colour_range, AVCOL_RANGE_MPEG);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      // Cb and Cr are interleaved two bytes per chroma sample, including the third column that the
      // odd width adds.
      EXPECT_EQ(p.uv[y * p.uv_stride + 2 * x], 64 + y * 8 + x) << "Cb " << x << "," << y;
      EXPECT_EQ(p.uv[y * p.uv_stride + 2 * x + 1], 128 + y * 8 + x) << "Cr " << x << "," << y;
    }
  // Row 2, column 4 is the bottom-right luma sample: 2·8 + 4 = 20.
  EXPECT_EQ(p.y[2 * p.y_stride + 4], 2 * 8 + 4);

  // An odd 1919×1079 picture is padded by one in each direction.
  const PlaneLayout big = plane_layout(1919, 1079);
  EXPECT_EQ(big.tex_w, 1920);
  EXPECT_EQ(big.tex_h, 1080);
  EXPECT_FLOAT_EQ(big.uv_x, 1919.0f / 1920);
  EXPECT_FLOAT_EQ(big.uv_y, 1079.0f / 1080);
}

// YUVJ420P is reported as full range even though the frame says MPEG.
TEST(FramePlanes, FullRangeFormatIsFullRangeWhateverTheFrameSays) {
  SyntheticFrame s(4, 4, AV_PIX_FMT_YUVJ420P);
  s.f->color_range = AVCOL_RANGE_MPEG;
  std::vector<uint8_t> scratch;
  FramePlanes p;
  ASSERT_TRUE(frame_planes(s.f, scratch, &p));
  EXPECT_EQ(p.colour_range, AVCOL_RANGE_JPEG);
}

// YUV444P is refused, 10-bit 4:2:0 is not shown, and NV12 is.
TEST(FramePlanes, FormatsWithoutADisplayPathAreRefused) {
  SyntheticFrame s(4, 4, AV_PIX_FMT_YUV444P);
  std::vector<uint8_t> scratch;
  FramePlanes p;
  EXPECT_FALSE(frame_planes(s.f, scratch, &p));
  EXPECT_FALSE(frame_format_shown(AV_PIX_FMT_YUV420P10LE));
  EXPECT_TRUE(frame_format_shown(AV_PIX_FMT_NV12));
}

}  // namespace
