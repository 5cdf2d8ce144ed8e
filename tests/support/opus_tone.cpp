// libopus encoding of test tones.
#include "support/opus_tone.h"

#include <opus/opus.h>

#include <cmath>

namespace zz_test {

// Fills interleaved stereo at a fixed 48 kHz, left at 2i and right at 2i+1, so the vector holds
// 2*frames floats and both channels share one phase.
std::vector<float> tone_samples(int frames, const ToneSpec &spec) {
  std::vector<float> s(2 * size_t(frames));
  const double pi = std::acos(-1.0);
  for (int i = 0; i < frames; ++i) {
    const double v = std::sin(2 * pi * spec.freq_hz * i / 48000.0);
    s[2 * size_t(i)] = float(spec.left_amplitude * v);
    s[2 * size_t(i) + 1] = float(spec.right_amplitude * v);
  }
  return s;
}

std::vector<std::vector<uint8_t>> encode_tone_packets(int count, const ToneSpec &spec) {
  int err = 0;
  OpusEncoder *enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  if (!enc || err != OPUS_OK) return {};
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(spec.bitrate));
  const std::vector<float> pcm = tone_samples(count * 480, spec);
  std::vector<std::vector<uint8_t>> packets;
  packets.reserve(size_t(count));
  unsigned char buf[1500];
  for (int p = 0; p < count; ++p) {
    // Each packet is 480 frames (10 ms at 48 kHz), which is 960 interleaved floats. Packet 2 of 3
    // therefore starts at float 1920 of 2880. One failed encode empties the whole result, so the
    // caller gets the same empty answer as when the encoder cannot be created.
    int n = opus_encode_float(enc, pcm.data() + size_t(p) * 960, 480, buf, sizeof buf);
    if (n < 0) {
      packets.clear();
      break;
    }
    packets.emplace_back(buf, buf + n);
  }
  opus_encoder_destroy(enc);
  return packets;
}

}  // namespace zz_test
