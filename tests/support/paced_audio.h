// The paced test audio device (paced_pcm.c) as seen from a test: its configuration, its environment and its file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zz_test {

struct PacedDeviceOptions {
  std::string format = "FLOAT_LE";  // ALSA format name: FLOAT_LE, S16_LE, S24_3LE, S32_LE ...
  int rate = 48000;
  int channels = 2;
};

// A private folder with an ALSA configuration whose "default" playback device is
// the paced test device, writing to output_path(). Either point this process at it
// (install(), before the code under test opens the device) or give a child process
// child_environment(). The folder is removed and ALSA_CONFIG_PATH restored when the
// object goes.
//
//   zz_test::PacedAudioDevice dev({"S16_LE", 44100, 2});
//   dev.install();                 // or: env += dev.child_environment()
//   ... play ...
//   auto pcm = dev.read_output();  // raw interleaved frames
class PacedAudioDevice {
 public:
  explicit PacedAudioDevice(PacedDeviceOptions options = {});
  ~PacedAudioDevice();
  PacedAudioDevice(const PacedAudioDevice &) = delete;
  PacedAudioDevice &operator=(const PacedAudioDevice &) = delete;

  // Sets ALSA_CONFIG_PATH for this process (restored by the destructor).
  void install();
  // "ALSA_CONFIG_PATH=<config>" for the environment of a child process.
  std::vector<std::string> child_environment() const;

  const std::string &config_path() const { return config_path_; }
  const std::string &output_path() const { return output_path_; }
  const PacedDeviceOptions &options() const { return options_; }

  // While failing, opening the device fails with -ENODEV and a running stream is lost.
  void set_failing(bool failing);

  // The device plays no frame at or past file index `frames`: it waits there,
  // like a card whose clock stopped, and plays on at the real rate once the limit
  // rises. A test that feeds the player ahead of this limit cannot starve it,
  // however this machine schedules the feeding thread. kNoLimit (the default) lifts it.
  static constexpr uint64_t kNoLimit = UINT64_MAX;
  void set_play_limit(uint64_t frames);

  // Everything written to the device so far, as bytes.
  std::string read_output() const;
  // The written frames as floats per channel sample (any of the four formats), interleaved.
  std::vector<float> read_samples() const;
  // Frames written so far.
  size_t frames_written() const;

  // Each start of the device (the first, then one after every underrun or
  // reopen): from it on, the frame at file index `frame` plays at CLOCK_MONOTONIC
  // `ns`, and each later frame 1/rate after the one before (unless a play limit
  // held the device in between).
  struct Start {
    uint64_t ns = 0;
    uint64_t frame = 0;
  };
  std::vector<Start> starts() const;
  // When the frame at file index `frame` played (CLOCK_MONOTONIC, ns), by the
  // last start at or before it; 0 when it was written before any start.
  uint64_t play_time_ns(uint64_t frame) const;

 private:
  PacedDeviceOptions options_;
  std::string dir_, config_path_, output_path_, fail_path_, timing_path_, limit_path_;
  uint64_t *limit_ = nullptr;  // the limit file, mapped; shared with the device
  bool installed_ = false;
  bool had_env_ = false;
  std::string saved_env_;
};

// Dominant frequency (Hz) of a mono signal by a scan of the DFT magnitude from lo to hi Hz in 0.5 Hz steps.
double dominant_frequency(const std::vector<float> &mono, int rate, double lo_hz, double hi_hz);

}  // namespace zz_test
