// Colour conversion constants for BT.601, BT.709 and BT.2020, limited and full range.
#include "media/video/colour.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace {

// csc_block places these coefficients so that red uses only Cr, blue only Cb, and green both. They
// multiply chroma that has already been centred by the offset row.
struct Matrix {
  double r_cr, g_cb, g_cr, b_cb;
};

constexpr Matrix kBt601{1.402, -0.34413628620102216, -0.7141362862010221, 1.772};
constexpr Matrix kBt2020{1.4746, -0.16455312684365778, -0.5713531268436578, 1.8814};
constexpr Matrix kBt709{1.5748, -0.1873242729306488, -0.46812427293064884, 1.8556};

constexpr double kLimitedLumaScale = 1.1643835616438356;    // 255 / 219
constexpr double kLimitedChromaScale = 1.1383928571428572;  // 255 / 224
constexpr double kLimitedLumaOffset = 0.06274509803921569;  // 16 / 255
constexpr double kChromaOffset = 128.0 / 255.0;

// Any AVColorSpace value not listed here, including BT.709 itself and unspecified, takes the
// default case.
const Matrix &matrix_for(int colour_space) {
  switch (colour_space) {
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
      return kBt601;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return kBt2020;
    default:
      return kBt709;
  }
}

}  // namespace

bool csc_full_range(int range) { return range != AVCOL_RANGE_MPEG; }

// This gives the filled fraction of a padded texture. For example, a picture of 1279 in a texture
// of 1280 gives 0.99921875, and a zero texture gives 1 instead of dividing by zero.
float csc_uv_scale(int picture, int texture) {
  if (texture == 0) return 1.0f;
  return static_cast<float>(picture) / static_cast<float>(texture);
}

CscBlock csc_block(int colour_space, bool full_range, float uv_x, float uv_y) {
  const Matrix &m = matrix_for(colour_space);
  // Limited range stretches luma and chroma to full scale and subtracts 16/255 from luma. For
  // BT.709 limited, rowR becomes (255/219, 0, 1.5748 × 255/224) and the offset row becomes
  // (16/255, 128/255, 128/255).
  const double ys = full_range ? 1.0 : kLimitedLumaScale;
  const double cs = full_range ? 1.0 : kLimitedChromaScale;
  const double yo = full_range ? 0.0 : kLimitedLumaOffset;
  CscBlock b{};
  auto row = [](float *dst, double a, double b1, double c) {
    dst[0] = static_cast<float>(a);
    dst[1] = static_cast<float>(b1);
    dst[2] = static_cast<float>(c);
    dst[3] = 0.0f;
  };
  row(b.rowR, ys, 0.0, m.r_cr * cs);
  row(b.rowG, ys, m.g_cb * cs, m.g_cr * cs);
  row(b.rowB, ys, m.b_cb * cs, 0.0);
  row(b.offset, yo, kChromaOffset, kChromaOffset);
  b.uvScale[0] = uv_x;
  b.uvScale[1] = uv_y;
  return b;
}
