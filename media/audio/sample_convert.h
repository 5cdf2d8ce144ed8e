// Stereo float frames written into a device buffer of any channel count and sample layout.
#pragma once

#include <cstdint>

#include "platform/audio_out.h"

namespace audio_out {

// Writes `frames` stereo frames (interleaved L, R) scaled by `gain` into `out`,
// one frame every block_align bytes: mono devices get (L + R) / 2, others L in
// channel 0, R in channel 1 and zeros in the rest. Each sample is clamped to
// -1..1 before it is converted. Nothing is written for SampleKind::kNone.
void write_device_frames(const float *stereo, int frames, float gain, platform::SampleKind kind, int channels,
                         int block_align, uint8_t *out);

}  // namespace audio_out
