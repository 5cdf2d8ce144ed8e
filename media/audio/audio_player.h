// The host's audio: Opus packets from the network thread through the jitter buffer to the default device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class AudioPlayer {
 public:
  // Allocates the private state; opens no decoder, thread or device.
  AudioPlayer();
  // shutdown(), then frees the state.
  ~AudioPlayer();
  AudioPlayer(const AudioPlayer &) = delete;
  AudioPlayer &operator=(const AudioPlayer &) = delete;

  // UI thread. Opens the Opus decoder (once), the wake-up event and starts the
  // audio thread, which opens the default device and retries every 500 ms while
  // it cannot. True when the thread runs (also when it already ran); false
  // without a usable decoder (the caller then runs without audio).
  bool init();

  // Network thread. Queues one Opus packet with its sequence number and capture
  // time on the local clock (0 = unknown), stamped with its arrival time.
  // Payloads outside 1..1500 bytes are ignored.
  void submit_opus(const uint8_t *data, size_t len, uint32_t seq, int64_t capture_us);

  // UI thread. While muted the device receives silence; the buffer keeps playing out.
  void set_muted(bool muted);
  bool muted() const;

  // Network thread. Mean video capture-to-screen latency for the health line;
  // negative = unknown.
  void set_video_latency_ms(double ms);

  // Any thread: what the jitter buffer holds, in ms.
  double buffered_ms() const;

  // UI thread. Stops and joins the audio thread, logs the totals and frees the
  // decoder (the wake-up event stays until destruction). Harmless when not running.
  void shutdown();

  // Any thread: the system's default output device changed; the audio thread
  // reopens the device. ALSA sends no such notification: this is the seam for a
  // watcher of the sound server (and for tests).
  void default_device_changed();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
