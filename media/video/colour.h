// Colour conversion constants: the YCbCr-to-RGB block the shader reads, from a
// frame's colour space and range, and the used fraction of padded textures.
#pragma once

#include <cstdint>

// The shader's constant block: five vec4 in std140 layout (80 bytes).
struct CscBlock {
  float rowR[4];
  float rowG[4];
  float rowB[4];
  float offset[4];
  float uvScale[4];
};
static_assert(sizeof(CscBlock) == 80, "the shader's uniform block is five vec4");

// True unless the range is the limited ("MPEG") range: full and unspecified
// ranges convert as full range. `range` is an AVColorRange value.
bool csc_full_range(int range);

// picture / texture, or 1.0 when the texture dimension is 0.
float csc_uv_scale(int picture, int texture);

// The block for an AVColorSpace value (BT.601, BT.2020 or otherwise BT.709),
// full or limited range, and the texture fraction in x and y.
CscBlock csc_block(int colour_space, bool full_range, float uv_x, float uv_y);
