// Channel mapping, clamping and the four device sample layouts.
#include "media/audio/sample_convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace audio_out {

namespace {

// Clamping first keeps every integer conversion below inside its type. At x = 1.0, kInt16 gives
// 32767, kInt24Packed gives 8388607 and kInt32 gives 2147483647, and -1.0 gives their negatives.
// Bytes go out through memcpy or one at a time, so p needs no alignment.
void put_sample(float x, platform::SampleKind kind, uint8_t *p) {
  x = std::clamp(x, -1.0f, 1.0f);
  switch (kind) {
    case platform::SampleKind::kFloat32:
      memcpy(p, &x, 4);
      break;
    case platform::SampleKind::kInt16: {
      int16_t v = int16_t(lrintf(x * 32767.0f));
      memcpy(p, &v, 2);
      break;
    }
    // Stores the low three bytes of the two's-complement value, least significant first, so a
    // negative sample reads back as a signed 24-bit value.
    case platform::SampleKind::kInt24Packed: {
      int32_t v = int32_t(lrintf(x * 8388607.0f));
      p[0] = uint8_t(v);
      p[1] = uint8_t(v >> 8);
      p[2] = uint8_t(v >> 16);
      break;
    }
    case platform::SampleKind::kInt32: {
      // Computed in double because a float cannot hold 2147483647 exactly: as a float it rounds to
      // 2147483648.
      int32_t v = int32_t(lrint(double(x) * 2147483647.0));
      memcpy(p, &v, 4);
      break;
    }
    case platform::SampleKind::kNone:
      break;
  }
}

// Returns 0 for kNone, and write_device_frames then writes nothing.
int sample_bytes(platform::SampleKind kind) {
  switch (kind) {
    case platform::SampleKind::kInt16: return 2;
    case platform::SampleKind::kInt24Packed: return 3;
    case platform::SampleKind::kFloat32:
    case platform::SampleKind::kInt32: return 4;
    case platform::SampleKind::kNone: break;
  }
  return 0;
}

}  // namespace

void write_device_frames(const float *stereo, int frames, float gain, platform::SampleKind kind, int channels,
                         int block_align, uint8_t *out) {
  const int bytes = sample_bytes(kind);
  if (bytes == 0 || channels < 1) return;
  for (int i = 0; i < frames; ++i) {
    // Frames advance by block_align, and only channels * bytes of each frame are written, so any
    // bytes past the channels are left untouched.
    uint8_t *frame = out + size_t(i) * size_t(block_align);
    const float l = stereo[2 * i] * gain, r = stereo[2 * i + 1] * gain;
    if (channels == 1) {
      // The mono mix averages after the gain: L = 0.8, R = 0.4 at gain 1 gives 0.6.
      put_sample((l + r) / 2, kind, frame);
      continue;
    }
    put_sample(l, kind, frame);
    put_sample(r, kind, frame + bytes);
    for (int c = 2; c < channels; ++c) put_sample(0, kind, frame + c * bytes);
  }
}

}  // namespace audio_out
