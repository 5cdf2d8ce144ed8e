// Adaptive jitter buffer: 10 ms Opus packets in, a continuous stereo float stream out at the device rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "system/log/log_printf.h"

namespace audio_playout {

inline constexpr int kPacketFrames = 480;       // one 10 ms packet at 48 kHz
inline constexpr int kRingSlots = 64;           // packets the ring can hold
inline constexpr size_t kMaxPayload = 1500;     // largest accepted Opus payload
inline constexpr size_t kPayloadPad = 64;       // zero bytes kept after every payload
inline constexpr int kInternalRate = 48000;     // rate of the decoded stream
inline constexpr int kFadeFrames = 96;          // fade-in and crossfade length
inline constexpr int kMaxConcealRun = 5;        // packets concealed in a row before silence
inline constexpr size_t kLogTextMax = 384;      // bytes of one formatted log line

// What the playout decodes through. Both calls run on the audio thread only.
class FrameDecoder {
 public:
  virtual ~FrameDecoder() = default;
  // Decodes one packet into exactly kPacketFrames interleaved stereo frames.
  // False when the packet could not be decoded (the playout conceals instead).
  virtual bool decode(const uint8_t *data, int len, float *out) = 0;
  // Produces kPacketFrames stereo frames for a missing packet; false when the
  // decoder cannot conceal (the playout then uses a faded repeat or silence).
  virtual bool conceal(float *out) = 0;
};

// Counters and control state, read by the player for its health and stats lines.
struct PlayoutTotals {
  uint32_t underruns = 0, concealed = 0, dropped = 0, late = 0, resyncs = 0, received = 0;
  uint64_t inserted_frames = 0;  // frames produced while in underrun
};

// One health period's worth of statistics (taken and restarted by take_health).
struct PlayoutHealth {
  PlayoutTotals totals;
  uint32_t packets = 0;            // packets received since the previous take
  bool have_level = false;         // a control window completed in the period
  double level_mean_ms = 0, level_low_ms = 0, level_high_ms = 0;
  double target_ms = 0, speed = 1, speed_low = 1, speed_high = 1;
  uint32_t av_count = 0;           // capture-to-speaker samples in the period
  double av_mean_us = 0, av_min_us = 0, av_max_us = 0;
};

class Playout {
 public:
  using LogFn = void (*)(void *context, const char *text);

  // The decoder is borrowed for the playout's life. Allocates nothing later.
  explicit Playout(FrameDecoder *decoder);
  Playout(const Playout &) = delete;
  Playout &operator=(const Playout &) = delete;

  // Sets the callback that receives each log line (called without the mutex).
  // Call before the threads start.
  void set_log(LogFn fn, void *context);

  // Network thread. Queues one packet received at now_us with its capture time on
  // the local clock (0 = unknown). Ignored unless data is non-null and
  // 1 <= len <= kMaxPayload. Late packets (1..63 behind) are counted and dropped,
  // duplicates dropped, and a jump of 64 or more either way restarts the ring.
  void submit(const uint8_t *data, size_t len, uint32_t seq, uint64_t now_us, int64_t capture_us);

  // Audio thread. Writes `frames` interleaved stereo frames for a device running at
  // device_rate (silence when the rate is not positive). latency_us says how long
  // after now_us the first of them will be heard.
  void render(float *out, int frames, int device_rate, uint64_t now_us, double latency_us);

  // Formats into kLogTextMax bytes and hands the text to the log callback.
  void logf(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));

  // Any thread: frames left in the current packet plus the queued span, in ms.
  double buffered_ms();
  // Audio thread, or any thread once the audio thread has stopped: the running totals.
  PlayoutTotals totals();
  // Audio thread: the statistics of the period since the previous call; restarts
  // the level mean and extremes, the speed range and the A/V samples.
  PlayoutHealth take_health();

  // Audio thread: control state, for tests and the health line.
  double target_ms() const { return target_; }
  double speed() const { return speed_; }
  double ratio() const { return ratio_; }
  double integral_term() const { return integral_term_; }
  int state() const { return state_; }  // 0 buffering, 1 playing, 2 underrun

 private:
  struct Slot {
    uint32_t seq = 0;
    int32_t len = 0;
    int64_t capture_us = 0;
    bool valid = false;
    uint8_t data[kMaxPayload + kPayloadPad];
  };
  enum State { kBuffering = 0, kPlaying = 1, kUnderrun = 2 };

  // Under mu_.
  void update_integral_locked(uint64_t now_us);
  uint32_t span_locked() const;
  void store_locked(const uint8_t *data, size_t len, uint32_t seq, int64_t capture_us);

  // Audio thread.
  void next_input_frame(float *frame);
  void start_playing(bool from_buffering);
  void play_next();
  bool play_one(const float *kept);  // steps 2..5 of play_next; kept = frames to crossfade from
  bool decode_current(int len, int64_t capture_us);
  bool conceal();
  bool overrun(double level_ms);
  void end_window(double integral, uint64_t now_us);
  void restart_control();
  void recompute_target();
  void silence_current();

  // Hands a formatted text to log_fn_; the owner's callback picks the tag.
  static void forward_log(void *self, const char *tag, const char *text);

  FrameDecoder *decoder_;
  LogFn log_fn_ = nullptr;
  void *log_context_ = nullptr;
  LogFront log_front_{nullptr, kLogTextMax, forward_log, this};
  std::mutex mu_;

  // Guarded by mu_.
  Slot ring_[kRingSlots];
  bool started_ = false;
  bool resync_pending_ = false;
  uint32_t next_ = 0;
  uint32_t highest_ = 0;
  int32_t count_ = 0;
  int32_t pending_frames_ = 0;
  uint32_t late_ = 0, resyncs_ = 0, received_ = 0, received_at_health_ = 0;
  double level_integral_ = 0;  // ms x us
  uint64_t last_level_time_ = 0;
  bool have_level_time_ = false;

  // Audio thread only.
  uint32_t underruns_ = 0, concealed_ = 0, dropped_ = 0;
  uint64_t inserted_frames_ = 0;
  uint8_t work_[kMaxPayload + kPayloadPad];
  float current_[kPacketFrames * 2] = {};
  float last_good_[kPacketFrames * 2] = {};
  float scratch_[kPacketFrames * 2] = {};  // output of dropped packets
  int position_ = kPacketFrames;
  bool have_last_good_ = false;
  bool fade_in_pending_ = true;
  int conceal_run_ = 0;
  int state_ = kBuffering;
  int64_t current_capture_us_ = 0;
  double block_time_ = 0, us_per_frame_ = 0;
  int frame_index_ = 0;
  uint32_t av_count_ = 0;
  double av_sum_ = 0, av_min_ = 1e18, av_max_ = -1e18;
  uint64_t gap_frames_ = 0;
  uint32_t underrun_concealed_ = 0;
  double max_dip_ = 10;
  double buckets_[10] = {10, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  int bucket_index_ = 0;
  double bucket_age_s_ = 0;
  double target_ = 20, logged_target_ = 20;
  double speed_ = 1.0;
  double ratio_ = 1.0;
  double integral_term_ = 0;
  double window_base_time_ = -1, window_base_integral_ = 0;
  double window_min_ = 1e9;
  double prev_window_mean_ = 0;
  bool have_prev_ = false;
  int window_count_ = 0;
  double level_sum_ = 0, time_sum_ = 0;
  double level_low_ = 1e9, level_high_ = -1e9;
  double speed_low_ = 1, speed_high_ = 1;
  float history_[4][2] = {};
  double fraction_ = 0;
};

}  // namespace audio_playout
