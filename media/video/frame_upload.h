// A decoded picture in memory prepared for the two textures the shader reads:
// luma in one single-channel plane, chroma as interleaved (Cb, Cr) pairs.
#pragma once

#include <cstdint>
#include <vector>

struct AVFrame;

// Textures are the picture size rounded up to even; chroma is half of that.
struct PlaneLayout {
  int tex_w = 0, tex_h = 0;        // luma texture
  int chroma_w = 0, chroma_h = 0;  // (Cb, Cr) pairs written per row, rows written
  float uv_x = 1, uv_y = 1;        // used fraction of the textures
};
PlaneLayout plane_layout(int picture_w, int picture_h);

struct FramePlanes {
  int width = 0, height = 0;
  bool sixteen_bit = false;  // P010: 16-bit samples, the value in the top bits
  PlaneLayout layout;
  const uint8_t *y = nullptr;
  int y_stride = 0;  // bytes
  const uint8_t *uv = nullptr;
  int uv_stride = 0;  // bytes
  int colour_range = 0;  // AVColorRange, YUVJ420P already made full range
  int colour_space = 0;  // AVColorSpace
};

// The pixel formats with a display path: YUV420P, YUVJ420P, NV12, P010.
bool frame_format_shown(int av_pixel_format);

// Fills `out` for a frame of a shown format; planar chroma is interleaved into
// `scratch`, which must outlive the use of `out`. False for other formats,
// empty pictures or negative strides.
bool frame_planes(const AVFrame *frame, std::vector<uint8_t> &scratch, FramePlanes *out);
