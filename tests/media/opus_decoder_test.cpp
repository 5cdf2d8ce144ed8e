// The player's Opus decoder on real libopus packets: fidelity, concealment and bad input.
#include "media/audio/opus_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/opus_tone.h"

namespace {

using audio_playout::kPacketFrames;

// Signal-to-noise ratio (dB) of one channel against the best-fitting sinusoid of `freq`.
double tone_snr_db(const std::vector<float> &stereo, int channel, double freq, size_t skip) {
  const double pi = std::acos(-1.0);
  // Fits a * sin + b * cos by least squares and solves the 2 x 2 normal equations by Cramer's
  // rule, so the tone's phase does not matter.
  double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
  const size_t frames = stereo.size() / 2;
  for (size_t i = skip; i < frames; ++i) {
    const double s = std::sin(2 * pi * freq * double(i) / 48000), c = std::cos(2 * pi * freq * double(i) / 48000);
    const double x = stereo[2 * i + size_t(channel)];
    ss += s * s, sc += s * c, cc += c * c, xs += x * s, xc += x * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  double sig = 0, noise = 0;
  for (size_t i = skip; i < frames; ++i) {
    const double fit = a * std::sin(2 * pi * freq * double(i) / 48000) + b * std::cos(2 * pi * freq * double(i) / 48000);
    const double e = stereo[2 * i + size_t(channel)] - fit;
    sig += fit * fit, noise += e * e;
  }
  // The ratio of fitted-signal energy to residual energy in decibels. 40 dB means the residual has
  // a ten-thousandth of the signal's power.
  return 10 * std::log10(sig / noise);
}

class OpusDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // open takes a plain function pointer and a context pointer. The capture-free lambda converts
    // to one, and self routes each line into log_.
    ASSERT_TRUE(decoder_.open([](void *self, const char *t) { static_cast<OpusDecoderTest *>(self)->log_.push_back(t); },
                              this));
  }
  audio_playout::OpusDecoder decoder_;
  std::vector<std::string> log_;
};

TEST_F(OpusDecoderTest, OpensLibopusWithItsConcealment) {
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back(), "decoder: libopus (packet loss concealment: libopus PLC)");
  EXPECT_TRUE(decoder_.has_plc());
}

TEST_F(OpusDecoderTest, A440HzToneDecodesWithAnSnrOfAtLeast40Db) {
  auto packets = zz_test::encode_tone_packets(100);
  ASSERT_EQ(packets.size(), 100u);
  // Holds 100 packets of kPacketFrames interleaved stereo frames.
  std::vector<float> out(size_t(100) * kPacketFrames * 2);
  for (size_t p = 0; p < packets.size(); ++p)
    ASSERT_TRUE(decoder_.decode(packets[p].data(), int(packets[p].size()), out.data() + p * kPacketFrames * 2));
  // Skipping 4800 frames leaves the first 100 ms at 48 kHz out of the fit.
  const double left = tone_snr_db(out, 0, 440, 4800), right = tone_snr_db(out, 1, 440, 4800);
  printf("opus 440 Hz tone SNR: left %.1f dB, right %.1f dB\n", left, right);
  EXPECT_GE(left, 40);
  EXPECT_GE(right, 40);
}

TEST_F(OpusDecoderTest, TheConcealmentPacketYieldsAFullPacketOfTone) {
  float out[kPacketFrames * 2];
  EXPECT_FALSE(decoder_.conceal(out));  // nothing decoded yet: nothing to continue
  auto packets = zz_test::encode_tone_packets(20);
  for (auto &p : packets) ASSERT_TRUE(decoder_.decode(p.data(), int(p.size()), out));
  // Zeroing first means any sound found afterwards was written by conceal.
  for (float &v : out) v = 0;
  ASSERT_TRUE(decoder_.conceal(out));
  // A short result would be padded with zeros: the last frames carry sound too.
  double tail = 0;
  // Measures the mean magnitude of the last 40 left-channel frames.
  for (int i = kPacketFrames - 40; i < kPacketFrames; ++i) tail += std::fabs(out[2 * i]);
  EXPECT_GT(tail / 40, 0.01);
  EXPECT_TRUE(decoder_.has_plc());
}

TEST_F(OpusDecoderTest, EmptyAndUndecodablePacketsFail) {
  float out[kPacketFrames * 2];
  uint8_t one[1 + 64] = {0xFF};
  // Length 0 fails, and so does a null buffer with a non-zero length.
  EXPECT_FALSE(decoder_.decode(one, 0, out));
  EXPECT_FALSE(decoder_.decode(nullptr, 10, out));
  // TOC code 3 (arbitrary frame count) without its count byte is malformed.
  uint8_t bad[2 + 64] = {0x03};
  EXPECT_FALSE(decoder_.decode(bad, 1, out));
  auto packets = zz_test::encode_tone_packets(2);
  // After the rejected packets, a good packet still decodes.
  EXPECT_TRUE(decoder_.decode(packets[1].data(), int(packets[1].size()), out));  // still usable
}

}  // namespace
