// Picture planes for upload: even texture sizes, chroma pairs interleaved from planar frames.
#include "media/video/frame_upload.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "media/video/colour.h"

// The (x + 1) & ~1 round-up keeps the chroma texture exactly half the luma texture. For example, a
// 1279x719 picture gives textures 1280x720, chroma 640x360 and uv_x = 1279/1280. Even sizes give a
// uv scale of 1.
PlaneLayout plane_layout(int w, int h) {
  PlaneLayout l;
  l.tex_w = (w + 1) & ~1;
  l.tex_h = (h + 1) & ~1;
  l.chroma_w = (w + 1) / 2;
  l.chroma_h = (h + 1) / 2;
  l.uv_x = csc_uv_scale(w, l.tex_w);
  l.uv_y = csc_uv_scale(h, l.tex_h);
  return l;
}

bool frame_format_shown(int f) {
  return f == AV_PIX_FMT_YUV420P || f == AV_PIX_FMT_YUVJ420P || f == AV_PIX_FMT_NV12 || f == AV_PIX_FMT_P010LE;
}

// NV12 and P010 chroma is used in place. YUV420P and YUVJ420P chroma is copied row by row into
// scratch as (Cb, Cr) byte pairs with a tight stride of 2 × chroma_w, and out->uv then points into
// scratch. A later call resizes scratch, which invalidates that pointer.
bool frame_planes(const AVFrame *frame, std::vector<uint8_t> &scratch, FramePlanes *out) {
  const int f = frame->format;
  if (!frame_format_shown(f) || frame->width <= 0 || frame->height <= 0) return false;
  if (frame->linesize[0] <= 0 || frame->linesize[1] <= 0) return false;
  FramePlanes p;
  p.width = frame->width;
  p.height = frame->height;
  p.layout = plane_layout(p.width, p.height);
  p.sixteen_bit = f == AV_PIX_FMT_P010LE;
  p.y = frame->data[0];
  p.y_stride = frame->linesize[0];
  p.colour_space = frame->colorspace;
  p.colour_range = frame->color_range;
  // YUVJ420P marks full range through the pixel format itself, so the format overrides the frame's
  // range field.
  if (f == AV_PIX_FMT_YUVJ420P) p.colour_range = AVCOL_RANGE_JPEG;
  if (f == AV_PIX_FMT_NV12 || f == AV_PIX_FMT_P010LE) {
    p.uv = frame->data[1];
    p.uv_stride = frame->linesize[1];
  } else {
    if (frame->linesize[2] <= 0) return false;
    const int cw = p.layout.chroma_w, ch = p.layout.chroma_h;
    const int stride = cw * 2;
    scratch.resize(static_cast<size_t>(stride) * ch);
    for (int row = 0; row < ch; ++row) {
      const uint8_t *cb = frame->data[1] + static_cast<ptrdiff_t>(row) * frame->linesize[1];
      const uint8_t *cr = frame->data[2] + static_cast<ptrdiff_t>(row) * frame->linesize[2];
      uint8_t *dst = scratch.data() + static_cast<size_t>(row) * stride;
      for (int x = 0; x < cw; ++x) {
        dst[2 * x] = cb[x];
        dst[2 * x + 1] = cr[x];
      }
    }
    p.uv = scratch.data();
    p.uv_stride = stride;
  }
  *out = p;
  return true;
}
