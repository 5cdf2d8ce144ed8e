// Jitter buffer: packet ring, start rule, level control by resampling, concealment, underruns and drops.
#include "media/audio/playout.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>

namespace audio_playout {

namespace {

static_assert(kLogTextMax <= kLogTextCap, "the front end would cut playout texts shorter");

// Levels computed from packet counts (span * kPacketMs) assume that each packet holds 10 ms.
constexpr double kPacketMs = 10.0;
constexpr double kOverrunAboveMs = 150.0;    // queued level (holes included) that makes packets drop
// Packets held (holes not counted) above the target by more than this drop
// too, down to the target: a burst that arrives after the network thread
// stalled, or the time a device underrun lost, would otherwise stay as added
// latency, which the resampler drains at 1%, 10 ms a second.
constexpr double kOverrunMarginMs = 30.0;
constexpr double kWindowUs = 500000.0;       // length of one control window
constexpr double kBucketSeconds = 30.0;      // age of one level-dip bucket
constexpr int kBuckets = 10;
// The target is base plus the largest recent dip, kept within 15..80 ms: a dip of 3 ms gives 13,
// which is raised to 15, and a dip of 50 ms gives 60.
constexpr double kTargetBaseMs = 10.0, kTargetMinMs = 15.0, kTargetMaxMs = 80.0;
constexpr double kDeadBandMs = 2.0;
constexpr double kGainP = 0.0003;
constexpr double kGainI = 0.00001, kIntegralStep = 0.00002, kIntegralMax = 0.005;
constexpr double kRatioSwing = 0.01;
// The cap is per render call: 480 frames at 48000 Hz may move speed by at most 0.00002.
constexpr double kSlewPerSecond = 0.002;     // 2000 ppm per second of output
constexpr double kAvMaxUs = 2000000.0;       // plausible capture-to-speaker latency

// The frames left in the packet now playing plus whole packets for the span; at 48 kHz, 240
// pending frames and a span of 2 packets give 5 + 20 = 25 ms.
double level_ms(int32_t pending_frames, uint32_t span) {
  return (pending_frames + double(span) * kPacketFrames) * 1000.0 / kInternalRate;
}

}  // namespace

Playout::Playout(FrameDecoder *decoder) : decoder_(decoder) {}

void Playout::set_log(LogFn fn, void *context) {
  log_fn_ = fn;
  log_context_ = context;
}

void Playout::forward_log(void *self, const char *, const char *text) {
  const Playout *playout = static_cast<const Playout *>(self);
  playout->log_fn_(playout->log_context_, text);
}

void Playout::logf(const char *fmt, ...) const {
  if (!log_fn_) return;
  va_list ap;
  va_start(ap, fmt);
  // The text goes through log_front_; with no sink set, logf returns before any formatting.
  log_vprintf(log_front_, fmt, ap);
  va_end(ap);
}

// Holes between next and highest count as buffered: they are still expected.
uint32_t Playout::span_locked() const {
  if (count_ <= 0) return 0;
  // The unsigned subtraction survives sequence wrap. With next 100 and highest 104 the span is 5,
  // even when only 2 packets are held.
  uint32_t span = highest_ + 1 - next_;
  return std::min<uint32_t>(span, kRingSlots);
}

void Playout::update_integral_locked(uint64_t now_us) {
  // Accumulates level × elapsed µs (ms·µs), so dividing a window's increase by its length gives
  // the mean level in ms. Time that goes backwards adds nothing.
  if (have_level_time_ && last_level_time_ < now_us)
    level_integral_ += level_ms(pending_frames_, span_locked()) * double(now_us - last_level_time_);
  last_level_time_ = now_us;
  have_level_time_ = true;
}

void Playout::store_locked(const uint8_t *data, size_t len, uint32_t seq, int64_t capture_us) {
  // Masking with kRingSlots - 1 needs the slot count to be a power of two.
  Slot &slot = ring_[seq & (kRingSlots - 1)];
  if (slot.valid) {
    if (slot.seq == seq) return;  // duplicate
    // A packet that is kRingSlots newer takes the slot over; count_ drops first, so it keeps
    // counting valid slots.
    --count_;                     // an older packet gives way
  }
  memcpy(slot.data, data, len);
  // The zero tail lets the decoder borrow slot bytes without reading past the payload.
  memset(slot.data + len, 0, kPayloadPad);
  slot.len = int32_t(len);
  slot.seq = seq;
  slot.capture_us = capture_us;
  slot.valid = true;
  ++count_;
  // The signed difference keeps highest_ right across the 32-bit wrap.
  if (int32_t(seq - highest_) > 0) highest_ = seq;
}

void Playout::submit(const uint8_t *data, size_t len, uint32_t seq, uint64_t now_us, int64_t capture_us) {
  if (!data || len < 1 || len > kMaxPayload) return;
  bool jumped = false;
  uint32_t old_next = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++received_;
    update_integral_locked(now_us);
    if (!started_) {
      started_ = true;
      // The first packet defines where playout begins; no packet is ever treated as late before
      // it.
      next_ = highest_ = seq;
    } else {
      uint32_t d = seq - next_;
      // seq - next_ wraps, so a packet 1 to 63 behind gives a d in the top 63 values of the range.
      if (d >= 0xFFFFFFC1u) {  // 1 to 63 behind
        ++late_;
        return;
      }
      // A jump of 64 or more packets cannot fit the ring: everything is discarded, and
      // resync_pending_ makes the audio thread return to buffering.
      if (d >= uint32_t(kRingSlots)) {  // 64 or more ahead or behind
        for (Slot &s : ring_) s.valid = false;
        ++resyncs_;
        count_ = 0;
        resync_pending_ = true;
        old_next = next_;
        next_ = highest_ = seq;
        jumped = true;
      }
    }
    store_locked(data, len, seq, capture_us);
  }
  // Logged after the lock is released, so the log sink never runs while mu_ is held.
  if (jumped) logf("stream jumped (seq %u -> %u): resync, priming again", old_next, seq);
}

void Playout::render(float *out, int frames, int device_rate, uint64_t now_us, double latency_us) {
  if (frames <= 0) return;
  if (device_rate <= 0) {
    memset(out, 0, sizeof(float) * 2 * size_t(frames));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    update_integral_locked(now_us);
  }
  // Input frames consumed per output frame: a 44100 Hz device at speed 1.0 steps about 1.088 input
  // frames per output frame.
  const double step = double(kInternalRate) / device_rate * speed_;
  // block_time_ estimates when this block's first frame is heard; decode_current adds the frame
  // offset to it for the latency samples.
  block_time_ = double(now_us) + latency_us;
  us_per_frame_ = 1000000.0 / device_rate;

  for (int i = 0; i < frames; ++i) {
    frame_index_ = i;
    const float t = float(fraction_);
    for (int c = 0; c < 2; ++c) {
      // Cubic (Catmull-Rom) interpolation between h1 and h2 at fraction t, using h0 and h3 as the
      // outer neighbours.
      const float h0 = history_[0][c], h1 = history_[1][c], h2 = history_[2][c], h3 = history_[3][c];
      const float a1 = (h2 - h0) * 0.5f;
      const float a2 = h0 - 2.5f * h1 + 2.0f * h2 - 0.5f * h3;
      const float a3 = (h3 - h0) * 0.5f + 1.5f * (h1 - h2);
      out[2 * i + c] = h1 + t * (a1 + t * (a2 + t * a3));
    }
    fraction_ += step;
    while (fraction_ >= 1.0) {
      fraction_ -= 1.0;
      // The history shifts by one frame and the next input frame fills slot 3; a step above 1 can
      // do this more than once per output frame.
      memmove(history_[0], history_[1], sizeof history_[0] * 3);
      next_input_frame(history_[3]);
    }
  }

  uint32_t span;
  double integral;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Published under the lock, so that buffered_ms() on other threads sees the position within
    // the current packet.
    pending_frames_ = kPacketFrames - position_;
    span = span_locked();
    integral = level_integral_;
  }

  double speed_target;
  if (state_ == kPlaying) {
    const double level = level_ms(kPacketFrames - position_, span);
    if (window_base_time_ < 0) {
      window_base_time_ = double(now_us);
      window_base_integral_ = integral;
      window_min_ = level;
    } else {
      window_min_ = std::min(window_min_, level);
      level_low_ = std::min(level_low_, level);
      level_high_ = std::max(level_high_, level);
      // Each window lasts 500 ms; end_window updates the target, the dip buckets and ratio_.
      if (double(now_us) - window_base_time_ >= kWindowUs) end_window(integral, now_us);
    }
    speed_target = ratio_;
  } else {
    window_base_time_ = -1;
    // Outside playback there is no level to control, so the speed drifts toward the integral part
    // alone and no window is open.
    speed_target = 1 + integral_term_;
  }

  const double max_move = frames * kSlewPerSecond / device_rate;
  if (speed_ < speed_target)
    speed_ = std::min(speed_target, speed_ + max_move);
  else
    speed_ = std::max(speed_target, speed_ - max_move);
  speed_low_ = std::min(speed_low_, speed_);
  speed_high_ = std::max(speed_high_, speed_);
}

// Supplies the next 48 kHz input frame to the resampler, moving to the next packet
// at a packet boundary.
void Playout::next_input_frame(float *frame) {
  if (position_ >= kPacketFrames) {
    uint32_t span;
    {
      std::lock_guard<std::mutex> lock(mu_);
      span = span_locked();
    }
    const double queued = span * kPacketMs;
    if (state_ == kPlaying) {
      play_next();
    } else if (state_ == kBuffering) {
      // Playback starts only once the queued span (holes included) reaches the target; until then
      // each packet slot is silence.
      if (queued >= target_) {
        start_playing(true);
      } else {
        silence_current();
        fade_in_pending_ = true;
      }
    } else {  // underrun
      // Recovery from an underrun needs half the target, and at least 10 ms: a target of 40 ms
      // resumes once 20 ms are queued.
      if (queued >= std::max(target_ * 0.5, 10.0)) {
        logf("underrun #%u: %.0f ms gap (%u ms concealed, rest silence), target now %.1f ms", underruns_,
             double(gap_frames_) * 1000.0 / kInternalRate, underrun_concealed_ * 10u, target_);
        start_playing(false);
      } else {
        // Every packet-long stretch spent waiting is counted as inserted audio and extends the
        // logged gap.
        gap_frames_ += kPacketFrames;
        inserted_frames_ += kPacketFrames;
        if (conceal()) ++underrun_concealed_;
      }
    }
    position_ = 0;
  }
  frame[0] = current_[2 * position_];
  frame[1] = current_[2 * position_ + 1];
  ++position_;
}

void Playout::restart_control() {
  // Control restarts from the integral term alone; the proportional part returns at the end of the
  // next window.
  ratio_ = 1 + integral_term_;
  have_prev_ = false;
  window_count_ = 0;
  window_base_time_ = -1;
}

void Playout::start_playing(bool from_buffering) {
  state_ = kPlaying;
  restart_control();
  if (from_buffering) fade_in_pending_ = true;
  play_next();
}

void Playout::silence_current() { memset(current_, 0, sizeof current_); }

void Playout::recompute_target() {
  max_dip_ = 0;
  for (double b : buckets_) max_dip_ = std::max(max_dip_, b);
  target_ = std::max(std::min(kTargetBaseMs + max_dip_, kTargetMaxMs), kTargetMinMs);
}

void Playout::play_next() {
  uint32_t span;
  int32_t held;
  {
    std::lock_guard<std::mutex> lock(mu_);
    span = span_locked();
    held = count_;
  }
  // There is an overrun when the span exceeds 150 ms or when the held packets exceed target + 30
  // ms: with a 20 ms target, 6 held packets (60 ms) is more than 50.
  const bool over = span * kPacketMs > kOverrunAboveMs || held * kPacketMs > target_ + kOverrunMarginMs;
  // When overrun() finds nothing to drop or returns early, it returns false and the normal path
  // runs.
  if (over && overrun(span * kPacketMs)) return;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // An empty ring without a pending resync is an underrun; a pending resync is handled by
    // play_one instead.
    if (!resync_pending_ && count_ == 0) {
      lock.unlock();
      ++underruns_;
      // The dip bucket is bumped to the previous window's mean, at least max_dip_ + 5 and at most
      // 80: a mean of 12 with max_dip_ 20 gives 25, so the target rises at once.
      const double bump = std::min(std::max(prev_window_mean_, max_dip_ + 5), kTargetMaxMs);
      buckets_[bucket_index_] = std::max(buckets_[bucket_index_], bump);
      recompute_target();
      logged_target_ = target_;
      state_ = kUnderrun;
      inserted_frames_ += kPacketFrames;
      gap_frames_ = kPacketFrames;
      underrun_concealed_ = 0;
      if (conceal()) underrun_concealed_ = 1;
      return;
    }
  }
  play_one(nullptr);
}

// Takes the packet at next (resync, missing and present cases) into the current
// frames. With `kept`, the first kFadeFrames are crossfaded from those frames.
// False when the ring was empty and silence was played.
bool Playout::play_one(const float *kept) {
  int len = 0;
  int64_t capture = 0;
  bool present = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // After a jump, the packet stays queued and the state returns to buffering, which refills up
    // to the target.
    if (resync_pending_) {
      resync_pending_ = false;
      state_ = kBuffering;
      silence_current();
      fade_in_pending_ = true;
      return true;
    }
    if (count_ == 0) {
      silence_current();
      fade_in_pending_ = true;
      return false;
    }
    Slot &slot = ring_[next_ & (kRingSlots - 1)];
    // A hole still advances next_; decoding is skipped and the packet is concealed below.
    if (slot.valid && slot.seq == next_) {
      memcpy(work_, slot.data, size_t(slot.len) + kPayloadPad);
      len = slot.len;
      capture = slot.capture_us;
      slot.valid = false;
      --count_;
      present = true;
    }
    ++next_;
  }
  if (kept) fade_in_pending_ = false;  // the crossfade takes the place of the fade-in
  if (!present || !decode_current(len, capture)) {
    current_capture_us_ = 0;
    ++concealed_;
    conceal();
  }
  if (kept) {
    for (int k = 0; k < kFadeFrames; ++k) {
      // The weight runs from 0.5/kFadeFrames up to nearly 1, so the kept frames fade out as the
      // new packet fades in.
      const float w = (k + 0.5f) / kFadeFrames;
      for (int c = 0; c < 2; ++c) current_[2 * k + c] = current_[2 * k + c] * w + kept[2 * k + c] * (1 - w);
    }
  }
  return true;
}

bool Playout::decode_current(int len, int64_t capture_us) {
  if (!decoder_ || !decoder_->decode(work_, len, current_)) return false;
  current_capture_us_ = capture_us;
  if (capture_us != 0) {
    // The time this frame reaches the speaker minus its capture time; samples outside 0..2 s are
    // discarded as implausible.
    const double sample = block_time_ + frame_index_ * us_per_frame_ - double(capture_us);
    if (sample > 0 && sample < kAvMaxUs) {
      ++av_count_;
      av_sum_ += sample;
      av_min_ = std::min(av_min_, sample);
      av_max_ = std::max(av_max_, sample);
    }
  }
  if (fade_in_pending_) {
    for (int k = 0; k < kFadeFrames; ++k) {
      // A linear ramp from 0 after silence or a faded repeat, so the restart does not click.
      const float g = float(k) / kFadeFrames;
      current_[2 * k] *= g;
      current_[2 * k + 1] *= g;
    }
    fade_in_pending_ = false;
  }
  memcpy(last_good_, current_, sizeof last_good_);
  have_last_good_ = true;
  conceal_run_ = 0;
  return true;
}

// Fills the current frames for a missing packet. True when something other than
// silence was produced.
bool Playout::conceal() {
  // After kMaxConcealRun concealed packets in a row, only silence follows until a real packet
  // decodes.
  if (conceal_run_ >= kMaxConcealRun) {
    silence_current();
    fade_in_pending_ = true;
    ++conceal_run_;
    return false;
  }
  if (decoder_ && decoder_->conceal(current_)) {
    ++conceal_run_;
    return true;
  }
  // The fallback repeats the last good packet only for the first loss in a run, with a
  // raised-cosine gain going from 1 at j=0 to nearly 0; later losses get silence.
  if (conceal_run_ == 0 && have_last_good_) {
    const double pi = std::acos(-1.0);
    current_[0] = last_good_[0];
    current_[1] = last_good_[1];
    for (int j = 1; j < kPacketFrames; ++j) {
      const float g = float((1 + std::cos(pi * j / kPacketFrames)) / 2);
      current_[2 * j] = last_good_[2 * j] * g;
      current_[2 * j + 1] = last_good_[2 * j + 1] * g;
    }
    // The faded repeat ends near zero, so the next real packet must fade in.
    fade_in_pending_ = true;
    conceal_run_ = 1;
    return true;
  }
  silence_current();
  fade_in_pending_ = true;
  ++conceal_run_;
  return false;
}

// Drops packets until the level is back near the target, then plays one packet
// crossfaded from the start of the first dropped one. True when it played.
bool Playout::overrun(double level) {
  // Number of packets above the target: a level of 180 ms with a target of 40 gives 14 packets to
  // drop.
  const int n = int((level - target_) / kPacketMs);
  if (n <= 0) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (resync_pending_) {
      resync_pending_ = false;
      return false;
    }
    if (count_ == 0) return false;
  }
  bool have_kept = false;
  float kept[kFadeFrames * 2];
  int handled = 0;
  for (; handled < n;) {
    int len = 0;
    bool present = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (resync_pending_) {
        resync_pending_ = false;
        break;
      }
      if (count_ == 0) break;
      Slot &slot = ring_[next_ & (kRingSlots - 1)];
      if (slot.valid && slot.seq == next_) {
        memcpy(work_, slot.data, size_t(slot.len) + kPayloadPad);
        len = slot.len;
        slot.valid = false;
        --count_;
        present = true;
      }
      ++next_;
    }
    ++handled;
    // Dropped packets are still decoded, which keeps the decoder state continuous; the first one
    // that decodes supplies the start of the crossfade.
    if (present && decoder_ && decoder_->decode(work_, len, scratch_) && !have_kept) {
      memcpy(kept, scratch_, sizeof kept);
      have_kept = true;
    }
  }
  dropped_ += uint32_t(handled);
  logf("overrun %.0f ms: dropped %d packets (target %.1f ms)", level, handled, target_);
  restart_control();
  play_one(have_kept ? kept : nullptr);
  return true;
}

void Playout::end_window(double integral, uint64_t now_us) {
  const double d_integral = integral - window_base_integral_;
  const double dt = double(now_us) - window_base_time_;
  // The mean level of the window comes from the time integral, and the dip is how far the lowest
  // level fell below that mean.
  const double mean = dt > 0 ? d_integral / dt : 0;
  level_sum_ += d_integral;
  time_sum_ += dt;
  const double dip = mean - window_min_;

  // Each bucket keeps the largest dip seen during about 30 s, and 10 buckets remember about 5
  // minutes.
  buckets_[bucket_index_] = std::max(buckets_[bucket_index_], dip);
  const double old_target = logged_target_;
  recompute_target();
  bucket_age_s_ += dt / 1000000.0;
  if (bucket_age_s_ >= kBucketSeconds) {
    bucket_age_s_ = 0;
    bucket_index_ = (bucket_index_ + 1) % kBuckets;
    buckets_[bucket_index_] = 0;
  }
  // Compared with the last logged target, so a slow drift is reported once it has moved 5 ms.
  if (std::fabs(target_ - old_target) >= 5) {
    logf("target %.1f -> %.1f ms (%s: level dips %.1f ms below its average)", old_target, target_, "dips", max_dip_);
    logged_target_ = target_;
  }

  // The mean is averaged with the previous window's mean to damp the controller.
  const double smoothed = have_prev_ ? (mean + prev_window_mean_) / 2 : mean;
  prev_window_mean_ = mean;
  have_prev_ = true;
  window_min_ = 1e9;
  window_base_time_ = double(now_us);
  window_base_integral_ = integral;
  ++window_count_;

  // With a 2 ms dead band. Example: smoothed 30 and target 25 give e = 5 and x = 3, so p = 0.0009;
  // from the sixth window on, the integral grows by 0.00002 × 0.5 s. A ratio above 1 drains the
  // buffer faster.
  const double e = smoothed - target_;
  const double dt_s = dt / 1000000.0;
  double p = 0;
  if (e > kDeadBandMs) {
    const double x = e - kDeadBandMs;
    p = kGainP * x;
    if (window_count_ > 5) integral_term_ += x < 2 ? kGainI * x * dt_s : kIntegralStep * dt_s;
    integral_term_ = std::clamp(integral_term_, -kIntegralMax, kIntegralMax);
  } else if (e < -kDeadBandMs) {
    const double x = e + kDeadBandMs;
    p = kGainP * x;
    if (window_count_ > 5) integral_term_ += x > -2 ? kGainI * x * dt_s : -kIntegralStep * dt_s;
    integral_term_ = std::clamp(integral_term_, -kIntegralMax, kIntegralMax);
  }
  // The total correction is held within ±1% of nominal speed.
  ratio_ = 1 + std::clamp(p + integral_term_, -kRatioSwing, kRatioSwing);
}

double Playout::buffered_ms() {
  std::lock_guard<std::mutex> lock(mu_);
  return level_ms(pending_frames_, span_locked());
}

// The counters written by submit() are read under mu_; the others belong to the audio thread and
// are read without the lock.
PlayoutTotals Playout::totals() {
  PlayoutTotals t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    t.late = late_;
    t.resyncs = resyncs_;
    t.received = received_;
  }
  t.underruns = underruns_;
  t.concealed = concealed_;
  t.dropped = dropped_;
  t.inserted_frames = inserted_frames_;
  return t;
}

// Returns the statistics since the previous call and resets them, so each health line covers one
// interval.
PlayoutHealth Playout::take_health() {
  PlayoutHealth h;
  h.totals = totals();
  {
    std::lock_guard<std::mutex> lock(mu_);
    h.packets = received_ - received_at_health_;
    received_at_health_ = received_;
  }
  h.have_level = time_sum_ > 0;
  if (h.have_level) {
    h.level_mean_ms = level_sum_ / time_sum_;
    h.level_low_ms = level_low_;
    h.level_high_ms = level_high_;
  }
  h.target_ms = target_;
  h.speed = speed_;
  h.speed_low = speed_low_;
  h.speed_high = speed_high_;
  h.av_count = av_count_;
  if (av_count_ > 0) {
    h.av_mean_us = av_sum_ / av_count_;
    h.av_min_us = av_min_;
    h.av_max_us = av_max_;
  }
  level_sum_ = time_sum_ = 0;
  level_low_ = 1e9;
  level_high_ = -1e9;
  // The speed range restarts at the current speed rather than at an empty range.
  speed_low_ = speed_high_ = speed_;
  av_count_ = 0;
  av_sum_ = 0;
  av_min_ = 1e18;
  av_max_ = -1e18;
  return h;
}

}  // namespace audio_playout
