// Test audio: tones encoded with libopus into 10 ms stereo 48 kHz packets.
#pragma once

#include <cstdint>
#include <vector>

namespace zz_test {

struct ToneSpec {
  double freq_hz = 440;
  double left_amplitude = 0.5;
  double right_amplitude = 0.5;  // negative: opposite phase
  int bitrate = 128000;
};

// The first `count` 10 ms packets of a continuous stereo tone, as libopus encodes
// them (application "audio"). Empty on encoder failure.
std::vector<std::vector<uint8_t>> encode_tone_packets(int count, const ToneSpec &spec = {});

// The tone's input samples (interleaved stereo float), as handed to the encoder.
std::vector<float> tone_samples(int frames, const ToneSpec &spec = {});

}  // namespace zz_test
