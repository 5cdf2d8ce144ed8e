// The "default" ALSA playback device: open with a format choice, padding, writes, waits and thread priority.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef struct _snd_pcm snd_pcm_t;

namespace platform {

// Sample layout written to the device.
enum class SampleKind : int32_t { kNone = 0, kFloat32 = 1, kInt16 = 2, kInt24Packed = 3, kInt32 = 4 };

struct AudioDeviceFormat {
  int rate = 0;
  int channels = 0;
  int block_align = 0;  // bytes of one frame
  int bits = 0;
  SampleKind kind = SampleKind::kNone;
  uint32_t buffer_frames = 0;
  uint32_t period_frames = 0;
};

inline constexpr int kAudioPreferredRate = 48000;
inline constexpr int kAudioPreferredChannels = 2;
inline constexpr int kAudioPeriodsPerBuffer = 4;

// One open playback stream on ALSA's "default" device, non-blocking and
// interleaved. Used by one thread (the audio thread); only the wake-up eventfd
// given to wait() is touched by others.
class AlsaOutput {
 public:
  AlsaOutput() = default;
  ~AlsaOutput();
  AlsaOutput(const AlsaOutput &) = delete;
  AlsaOutput &operator=(const AlsaOutput &) = delete;

  // Opens "default": FLOAT_LE, else S16_LE, S24_3LE or S32_LE; the channel count
  // nearest 2 and the rate nearest 48000; a period of about 5 ms and a buffer of
  // kAudioPeriodsPerBuffer periods; starts at the first write. On failure closes
  // what was opened, writes a one-line reason to *error and returns false.
  bool open(std::string *error);
  // Closes the stream (dropping what it holds). Harmless when closed.
  void close();
  bool is_open() const { return pcm_ != nullptr; }
  const AudioDeviceFormat &format() const { return format_; }

  // Makes wait() return once the device holds at most `frames` frames.
  bool set_wake_padding(uint32_t frames);
  // Frames queued in the device: buffer - snd_pcm_avail_update. An underrun is
  // recovered with snd_pcm_recover first. Negative errno when the device failed.
  int padding();
  // Writes `frames` frames of device-format bytes. Returns the frames taken (0 when
  // the device is full) or a negative errno when it failed.
  int write(const void *data, uint32_t frames);
  // The device's own delay in frames (snd_pcm_delay): how long until a frame
  // written now is heard, what it holds and what lies beyond it. Negative errno
  // when it cannot say (before the stream starts, after an underrun).
  int delay();
  // Underruns recovered since open.
  uint32_t underruns() const { return underruns_; }
  // Waits until the device wants data, wake_fd (an eventfd, drained here) is
  // signalled, or timeout_ms passes. wake_fd < 0: the device only.
  void wait(int wake_fd, int timeout_ms);

 private:
  snd_pcm_t *pcm_ = nullptr;
  AudioDeviceFormat format_;
  std::vector<struct pollfd> fds_;  // device descriptors, then the wake-up
  uint32_t underruns_ = 0;
};

// Where ALSA's own error messages go instead of stderr: sink gets each as one
// line, "file:line:(function) text", cut to kAlsaMessageMax bytes. Null sends
// them to stderr again. Process-wide; sink is called on whichever thread is
// inside ALSA, so it must be safe on any thread.
inline constexpr size_t kAlsaMessageMax = 512;
void set_alsa_message_sink(void (*sink)(const char *line));

// Asks for SCHED_FIFO for the calling thread. Returns 0 or the errno of the refusal.
int raise_audio_thread_priority();

// Waits up to timeout_ms for an eventfd and drains it.
void wait_eventfd(int fd, int timeout_ms);
// Signals an eventfd.
void signal_eventfd(int fd);

}  // namespace platform
