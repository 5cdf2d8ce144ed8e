// The 440 Hz tone sent at real time, a packet every 10 ms as the network would, with the
// player's level control running on the real clock: on a quiet machine the tone reaches the
// paced device at its pitch and level. A busy machine's late packets make the control slow the
// playout down to refill (a lower pitch, by design), so this runs on request
// (ZZ_AUDIO_REALTIME=1); test_media's AudioPlayerThreads checks the same chain in every run.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "media/audio/audio_log.h"
#include "media/audio/audio_player.h"
#include "support/opus_tone.h"
#include "support/paced_audio.h"
#include "support/pcm_probe.h"
#include "support/temp_home.h"
#include "system/log/client_log.h"

namespace {

TEST(AudioPlayerRealtime, AToneSentEveryTenMsReachesTheDeviceAt440HzAndFullLevel) {
  if (!getenv("ZZ_AUDIO_REALTIME")) GTEST_SKIP() << "set ZZ_AUDIO_REALTIME=1 to play the tone at real time";
  zz_test::TempHome home;
  client_log_reset_for_tests();
  alog_reset_for_tests();
  zz_test::PacedAudioDevice dev;
  dev.install();
  constexpr int kPackets = 60;
  auto packets = zz_test::encode_tone_packets(kPackets);
  ASSERT_EQ(packets.size(), size_t(kPackets));
  AudioPlayer player;
  ASSERT_TRUE(player.init());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPackets; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * i));
    player.submit_opus(packets[size_t(i)].data(), packets[size_t(i)].size(), uint32_t(i), 0);
  }
  // The queued packets play out at real time as well.
  std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * kPackets + 60));
  player.shutdown();
  client_log_reset_for_tests();
  alog_reset_for_tests();

  auto left = zz_test::channel_of(dev.read_samples(), 2, 0);
  ASSERT_GT(left.size(), 9600u);
  const size_t at = (left.size() - 9600) / 2;
  std::vector<float> mid(left.begin() + long(at), left.begin() + long(at + 9600));
  EXPECT_NEAR(zz_test::dominant_frequency(mid, 48000, 400, 480), 440, 2);
  // A sine of peak 0.5 reads -9.03 dB.
  EXPECT_NEAR(zz_test::level_db(mid, 0, mid.size()), 20 * std::log10(0.5 / std::sqrt(2)), 3);
}

}  // namespace
