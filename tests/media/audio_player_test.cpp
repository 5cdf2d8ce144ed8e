// AudioPlayer on the paced test device: what reaches the device file, in each sample layout and
// channel count, muting and its health line, and a lost or changed device. Where the sound is
// judged, the player's clock stands still and the device plays only behind what went into the
// player, so that neither the level control nor this machine's scheduling bends the tone (the
// control has its own fake-clock tests; the real-time run is in test_media_realtime).
#include "media/audio/audio_player.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media/audio/audio_log.h"
#include "platform/audio_out.h"
#include "support/fakes.h"
#include "support/opus_tone.h"
#include "support/paced_audio.h"
#include "support/pcm_probe.h"
#include "support/temp_home.h"
#include "system/log/client_log.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<float> middle(const std::vector<float> &v, size_t n) {
  if (v.size() < n) return v;
  size_t at = (v.size() - n) / 2;
  return std::vector<float>(v.begin() + long(at), v.begin() + long(at + n));
}

// The longest run of exact zeros in v[from, to), as [start, end).
std::pair<size_t, size_t> longest_silence(const std::vector<float> &v, size_t from, size_t to) {
  std::pair<size_t, size_t> best{from, from};
  for (size_t i = from; i < to && i < v.size();) {
    if (v[i] != 0.0f) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < to && i < v.size() && v[i] == 0.0f) ++i;
    if (i - start > best.second - best.first) best = {start, i};
  }
  return best;
}

double rms(const std::vector<float> &v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return v.empty() ? 0 : std::sqrt(s / double(v.size()));
}

class AudioPlayerThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    client_log_reset_for_tests();
    alog_reset_for_tests();
  }
  void TearDown() override {
    client_log_reset_for_tests();
    alog_reset_for_tests();
  }

  std::vector<std::string> audio_lines() const {
    std::vector<std::string> out;
    std::istringstream in(zz_test::read_all(home_.state_dir() + "/client.log"));
    std::string line;
    while (std::getline(in, line)) {
      auto at = line.find(" [audio] ");
      if (at != std::string::npos) out.push_back(line.substr(at + 9));
    }
    return out;
  }
  size_t index_of(const std::string &part, size_t from = 0) const {
    auto lines = audio_lines();
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].find(part) != std::string::npos) return i;
    return SIZE_MAX;
  }
  // Polls done() until it holds or `ms` have passed (a bound for a hang).
  static bool wait_until(const std::function<bool()> &done, int ms) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  bool wait_for_line(const std::string &part, int ms = 3000) const {
    return wait_until([&] { return index_of(part) != SIZE_MAX; }, ms);
  }

  // Submits packets[from, to) one every 10 ms, as a network thread would.
  static void stream(AudioPlayer &player, const std::vector<std::vector<uint8_t>> &packets, size_t from, size_t to,
                     int64_t capture_us = 0) {
    auto start = Clock::now();
    for (size_t i = from; i < to; ++i) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (i - from)));
      player.submit_opus(packets[i].data(), packets[i].size(), uint32_t(i), capture_us);
    }
  }

  // Submits packets[from, to) ahead of the device: the next one goes in whenever
  // the player holds less than kLeadMs, so the device is fed whatever this thread's
  // timing. The lead stays below the level at which the playout drops packets:
  // more than 30 ms held above its target, which is 15 ms at the least.
  static constexpr double kLeadMs = 30;
  static void feed(AudioPlayer &player, const std::vector<std::vector<uint8_t>> &packets, size_t from, size_t to) {
    // The audio thread runs at a raised priority where allowed; so does this stand-in
    // for the viewer's network thread, or a busy machine starves it of the CPU.
    const int refused = platform::raise_audio_thread_priority();
    for (size_t i = from; i < to; ++i) {
      ASSERT_TRUE(wait_until([&] { return player.buffered_ms() < kLeadMs; }, 10000)) << "the player stopped taking packets";
      player.submit_opus(packets[i].data(), packets[i].size(), uint32_t(i), 0);
    }
    if (refused == 0) {
      sched_param normal{};
      pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    }
  }

  // Device frames of the first `ms` of the stream.
  static uint64_t device_frames(const zz_test::PacedAudioDevice &dev, double ms) {
    return ms <= 0 ? 0 : uint64_t(ms * dev.options().rate / 1000);
  }

  // Plays `count` packets of the tone on `dev` and stops the player once the
  // device has played all of them. The device plays only up to kHeldBackMs short
  // of what went into the player (its play limit): that leaves the player the
  // frames it keeps ahead of the device (10 ms) and the packet it is in, so the
  // playout cannot run dry, whichever thread this machine starves. The first
  // packets are queued before the device opens, so the file starts with the tone;
  // the file's first `fed_ms` then hold the whole tone, less its fade-in.
  static constexpr double kHeldBackMs = 25;
  void play(zz_test::PacedAudioDevice &dev, const zz_test::ToneSpec &tone, size_t count) {
    dev.install();
    zz_test::FakeClock still;  // the level control never ends a window: the speed stays exactly 1
    auto packets = zz_test::encode_tone_packets(int(count), tone);
    ASSERT_EQ(packets.size(), count);
    AudioPlayer player;
    const size_t first = std::min(count, size_t(kLeadMs / 10));
    for (size_t i = 0; i < first; ++i) player.submit_opus(packets[i].data(), packets[i].size(), uint32_t(i), 0);
    dev.set_play_limit(device_frames(dev, double(first) * 10 - kHeldBackMs));
    ASSERT_TRUE(player.init());
    for (size_t i = first; i < count; ++i) {
      ASSERT_TRUE(wait_until([&] { return player.buffered_ms() < kLeadMs; }, 10000)) << "the player stopped taking packets";
      player.submit_opus(packets[i].data(), packets[i].size(), uint32_t(i), 0);
      dev.set_play_limit(device_frames(dev, double(i + 1) * 10 - kHeldBackMs));
    }
    // All of it played; the player may run dry after that.
    fed_ms = double(count) * 10;
    dev.set_play_limit(device_frames(dev, fed_ms));
    EXPECT_TRUE(wait_until([&] { return dev.frames_written() >= device_frames(dev, fed_ms); }, 10000));
    player.shutdown();
    dev.set_play_limit(zz_test::PacedAudioDevice::kNoLimit);
  }
  double fed_ms = 0;  // the length of the stream play() fed

  // The left channel of what play() fed, from the end of the start-up to the
  // end of the stream: sound throughout (no millisecond of exact zeros, which a
  // 440 Hz tone never has), 440 Hz at the tone's level in its middle 100 ms.
  static constexpr double kStartUpMs = 20;
  void expect_tone_throughout(const zz_test::PacedAudioDevice &dev) {
    const std::vector<float> left = zz_test::channel_of(dev.read_samples(), dev.options().channels, 0);
    const size_t from = device_frames(dev, kStartUpMs), to = device_frames(dev, fed_ms);
    ASSERT_LT(from, to);
    ASSERT_GE(left.size(), to) << "the device did not get the whole stream";
    const auto [quiet_from, quiet_to] = longest_silence(left, from, to);
    const double ms_per_frame = 1000.0 / dev.options().rate;
    EXPECT_LT(quiet_to - quiet_from, device_frames(dev, 1))
        << "silence from " << double(quiet_from) * ms_per_frame << " to " << double(quiet_to) * ms_per_frame
        << " ms of the " << fed_ms << " ms fed";
    const std::vector<float> judged = middle(std::vector<float>(left.begin() + long(from), left.begin() + long(to)),
                                             device_frames(dev, 100));
    EXPECT_NEAR(zz_test::dominant_frequency(judged, dev.options().rate, 400, 480), 440, 2);
    EXPECT_NEAR(20 * std::log10(rms(judged) / (0.5 / std::sqrt(2))), 0, 3);
  }

  zz_test::TempHome home_;
};

// The tone is at the device for the whole time it was fed (less the start-up:
// the fade-in and the decoder's first frames), at its pitch and level.
TEST_F(AudioPlayerThreads, AToneReachesTheDeviceFileAt440Hz) {
  zz_test::PacedAudioDevice dev;
  ASSERT_NO_FATAL_FAILURE(play(dev, {}, 60));
  ASSERT_NO_FATAL_FAILURE(expect_tone_throughout(dev));
  EXPECT_NE(index_of("decoder: libopus (packet loss concealment: libopus PLC)"), SIZE_MAX);
  // Two periods kept filled with real-time priority; without it (an
  // unprivileged user's thread can wake late) a period and 12.5 ms.
  const bool realtime = index_of("SCHED_FIFO unavailable") == SIZE_MAX;
  EXPECT_NE(index_of(std::string("device: 48000 Hz, 2 ch, float 32-bit, ALSA, period 240 frames (5.00 ms), buffer 960, "
                                 "fill cap ") + (realtime ? "480" : "840")),
            SIZE_MAX);
  EXPECT_NE(index_of("stats: underruns "), SIZE_MAX);
}

TEST_F(AudioPlayerThreads, A44100HzDeviceGetsTheToneResampled) {
  zz_test::PacedAudioDevice dev({"S16_LE", 44100, 2});
  ASSERT_NO_FATAL_FAILURE(play(dev, {}, 60));
  ASSERT_NO_FATAL_FAILURE(expect_tone_throughout(dev));
  EXPECT_NE(index_of(" (resampling from 48 kHz)"), SIZE_MAX);
}

TEST_F(AudioPlayerThreads, SamplesBeyondFullScaleAreClampedInEveryIntegerLayout) {
  struct Case {
    const char *format;
    double full;
  } cases[] = {{"S16_LE", 32767}, {"S24_3LE", 8388607}, {"S32_LE", double(INT32_MAX)}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.format);
    zz_test::PacedAudioDevice dev({c.format, 48000, 2});
    zz_test::ToneSpec loud;
    loud.left_amplitude = loud.right_amplitude = 1.5;
    play(dev, loud, 30);
    auto samples = dev.read_samples();  // scaled back by the full-scale value
    ASSERT_FALSE(samples.empty());
    const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
    EXPECT_EQ(double(*hi) * c.full, c.full);
    EXPECT_EQ(double(*lo) * c.full, -c.full);
    EXPECT_GT(std::count(samples.begin(), samples.end(), *hi), 100);  // a plateau, not a peak
  }
}

TEST_F(AudioPlayerThreads, SixChannelsGetLeftRightAndSilence) {
  zz_test::PacedAudioDevice dev({"FLOAT_LE", 48000, 6});
  zz_test::ToneSpec tone;
  tone.right_amplitude = 0.25;
  play(dev, tone, 30);
  auto samples = dev.read_samples();
  ASSERT_GT(samples.size(), 6u * 4800);
  EXPECT_GT(rms(middle(zz_test::channel_of(samples, 6, 0), 4800)), 0.3);
  EXPECT_NEAR(rms(middle(zz_test::channel_of(samples, 6, 1), 4800)), 0.25 / std::sqrt(2), 0.03);
  for (int c = 2; c < 6; ++c) EXPECT_EQ(rms(zz_test::channel_of(samples, 6, c)), 0) << c;
}

TEST_F(AudioPlayerThreads, AMonoDeviceGetsTheMeanOfLeftAndRight) {
  zz_test::PacedAudioDevice dev({"FLOAT_LE", 48000, 1});
  zz_test::ToneSpec tone;
  tone.left_amplitude = 0.5;
  tone.right_amplitude = 0.25;  // mean 0.375
  play(dev, tone, 30);
  auto mono = middle(dev.read_samples(), 4800);
  EXPECT_NEAR(rms(mono), 0.375 / std::sqrt(2), 0.03);
}

TEST_F(AudioPlayerThreads, MutedGivesZerosAndTheHealthLineSaysMuted) {
  zz_test::PacedAudioDevice dev;
  dev.install();
  zz_test::FakeClock clock;
  auto packets = zz_test::encode_tone_packets(40);
  AudioPlayer player;
  player.set_muted(true);
  player.set_video_latency_ms(30);
  ASSERT_TRUE(player.init());
  stream(player, packets, 0, 30, int64_t(clock.now()) - 20000);
  clock.advance_ms(61000);  // the first health check is due a minute after the thread's first pass
  stream(player, packets, 30, 40, int64_t(clock.now()) - 20000);
  ASSERT_TRUE(wait_for_line("health: "));
  player.shutdown();
  auto samples = dev.read_samples();
  ASSERT_GT(samples.size(), 2u * 4800);
  EXPECT_EQ(rms(samples), 0);
  auto lines = audio_lines();
  const std::string &health = lines[index_of("health: ")];
  EXPECT_NE(health.find(", device 48000 Hz, muted; A/V: audio "), std::string::npos) << health;
  EXPECT_NE(health.find(" ms capture->speaker ("), std::string::npos) << health;
  EXPECT_NE(health.find("video 30 ms capture->screen, audio "), std::string::npos) << health;
}

TEST_F(AudioPlayerThreads, ALostDeviceIsReopenedAndSoundResumes) {
  zz_test::PacedAudioDevice dev;
  dev.install();
  zz_test::FakeClock still;
  auto packets = zz_test::encode_tone_packets(260);
  AudioPlayer player;
  ASSERT_TRUE(player.init());
  stream(player, packets, 0, 30);
  dev.set_failing(true);  // the running stream fails, and so does prepare
  stream(player, packets, 30, 60);
  ASSERT_TRUE(wait_for_line("device lost, reopening"));
  ASSERT_TRUE(wait_for_line("no usable output device, retrying"));
  const size_t frames_while_lost = dev.frames_written();
  dev.set_failing(false);
  feed(player, packets, 60, 210);  // taken only once the device is back
  player.default_device_changed();
  feed(player, packets, 210, 260);
  player.shutdown();

  const size_t lost = index_of("device lost, reopening");
  const size_t retry = index_of("no usable output device, retrying", lost);
  const size_t reopened = index_of("device: 48000 Hz", retry);
  const size_t changed = index_of("default device changed, reopening", reopened);
  const size_t again = index_of("device: 48000 Hz", changed);
  EXPECT_LT(lost, retry);
  EXPECT_LT(retry, reopened);
  EXPECT_LT(reopened, changed);
  EXPECT_NE(again, SIZE_MAX);
  EXPECT_NE(index_of("No such device"), SIZE_MAX);

  // Sound after the device came back.
  auto left = zz_test::channel_of(dev.read_samples(), 2, 0);
  ASSERT_GT(left.size(), frames_while_lost + 9600);
  std::vector<float> after(left.begin() + long(frames_while_lost), left.end());
  EXPECT_NEAR(zz_test::dominant_frequency(middle(after, 4800), 48000, 400, 480), 440, 2);
  EXPECT_GT(rms(middle(after, 4800)), 0.2);
}

// Everything written to this process's stderr while the object lives.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string &path)
      : path_(path), saved_(::dup(2)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 2);
      ::close(fd);
    }
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    return zz_test::read_all(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_;
};

TEST_F(AudioPlayerThreads, ALSAsOwnMessagesGoToTheAudioLogAndNotToStderr) {
  // A configuration without a "default" device: ALSA complains at every attempt.
  const std::string config = home_.root() + "/no-default.conf";
  zz_test::write_all(config, "pcm.other { type null }\n");
  const char *old = ::getenv("ALSA_CONFIG_PATH");
  const std::string saved = old ? old : "";
  ::setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
  std::string errors;
  {
    StderrCapture capture(home_.root() + "/stderr.txt");
    AudioPlayer player;
    ASSERT_TRUE(player.init());
    const bool retried = wait_for_line("no usable output device, retrying");
    player.shutdown();
    errors = capture.text();
    EXPECT_TRUE(retried);
  }
  if (old) ::setenv("ALSA_CONFIG_PATH", saved.c_str(), 1);
  else ::unsetenv("ALSA_CONFIG_PATH");

  EXPECT_EQ(errors.find("ALSA lib"), std::string::npos) << errors;
  const size_t alsa = index_of("alsa: ");
  ASSERT_NE(alsa, SIZE_MAX) << "ALSA's message is not in the audio log";
  EXPECT_NE(audio_lines()[alsa].find("Unknown PCM default"), std::string::npos) << audio_lines()[alsa];
  EXPECT_LT(alsa, index_of("no usable output device, retrying"));
}

}  // namespace
