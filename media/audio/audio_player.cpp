// AudioPlayer: decoder set-up, the audio thread with its device handling, filling, muting and the health line.
#include "media/audio/audio_player.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "media/audio/audio_log.h"
#include "media/audio/opus_decoder.h"
#include "media/audio/playout.h"
#include "media/audio/sample_convert.h"
#include "platform/audio_out.h"
#include "system/log/client_log.h"

namespace {

constexpr int kWaitMs = 200;               // longest wait for the device
constexpr int kRetryMs = 500;              // between attempts to open a device
constexpr uint64_t kHealthEveryMs = 60000;
constexpr size_t kHealthTextMax = 768;
// How long the audio thread has, once woken, before the device runs dry. With
// real-time priority it wakes within a fraction of a period, and one period in
// hand (two kept filled) is enough. At normal priority (what an unprivileged
// user gets) it can wait behind other work, software OpenGL's threads among
// them, for up to about 10 ms.
constexpr uint32_t kWakeMarginNormalUs = 12500;

uint64_t tick_ms() { return vclock_us() / 1000; }

void alsa_library_line(const char *line) { alog("alsa: %s", line); }

// A measurement trace for tests and benchmarks, not a setting: with
// ZZ_TRACE_AUDIO set, the playout level, the device's delay, the underruns and
// the longest gap between packets arriving are logged every 100 ms.
constexpr uint64_t kTraceEveryUs = 100000;
bool audio_trace_on() {
  static const bool on = std::getenv("ZZ_TRACE_AUDIO") != nullptr;
  return on;
}

}  // namespace

struct AudioPlayer::Impl {
  audio_playout::OpusDecoder decoder;
  audio_playout::Playout playout{&decoder};
  bool decoder_ready = false;
  std::thread thread;
  std::atomic<bool> running{false};
  std::atomic<bool> device_changed{false};
  std::atomic<bool> muted{false};
  std::atomic<double> video_latency{-1};
  std::atomic<int> wake_fd{-1};  // eventfd: stop and device change
  std::atomic<uint64_t> last_arrival{0}, arrival_gap_max{0};  // µs, for the trace

  // Audio thread.
  platform::AlsaOutput out;
  bool realtime = false;  // the thread got real-time priority
  uint32_t fill_cap = 0;
  double stream_latency_us = 0;
  std::vector<float> scratch;     // stereo output of the playout, 2 x buffer frames
  std::vector<uint8_t> bytes;     // the same frames in the device's layout
  uint64_t next_health_ms = 0;
  uint32_t prev_underruns = 0, prev_concealed = 0, prev_dropped = 0, prev_late = 0;
  uint64_t next_trace = 0;
  uint32_t device_underruns = 0;  // over every open, for the trace

  void run();
  void trace();
  bool open_device(std::string *error);
  bool fill_once();
  void health();
};

bool AudioPlayer::Impl::open_device(std::string *error) {
  if (!out.open(error)) return false;
  const platform::AudioDeviceFormat &f = out.format();
  uint32_t period = f.period_frames;
  if (period == 0 || period > f.buffer_frames) period = f.buffer_frames / 2;
  uint32_t want = std::max(uint32_t(f.rate / 200), 2 * period);
  if (!realtime) want = std::max(want, period + uint32_t(uint64_t(f.rate) * kWakeMarginNormalUs / 1000000));
  fill_cap = std::min(f.buffer_frames, want);
  // Wake once a period of the filled part has been played.
  out.set_wake_padding(fill_cap > period ? fill_cap - period : 0);
  stream_latency_us = 0;
  scratch.assign(2 * size_t(f.buffer_frames), 0.0f);
  bytes.assign(size_t(f.buffer_frames) * size_t(f.block_align), 0);
  alog("device: %d Hz, %d ch, %s %u-bit, %s, period %u frames (%.2f ms), buffer %u, fill cap %u%s", f.rate,
       f.channels, f.kind == platform::SampleKind::kFloat32 ? "float" : "int", unsigned(f.bits), "ALSA", period,
       period * 1000.0 / f.rate, f.buffer_frames, fill_cap, f.rate != 48000 ? " (resampling from 48 kHz)" : "");
  return true;
}

bool AudioPlayer::Impl::fill_once() {
  const platform::AudioDeviceFormat &f = out.format();
  int p = out.padding();
  if (p < 0) return false;
  const uint32_t padding = uint32_t(p);
  if (padding >= fill_cap) return true;
  const uint32_t n = std::min(fill_cap - padding, f.buffer_frames - padding);
  if (n == 0) return true;
  // What the device adds beyond the frames it holds (a plug-in's or the
  // hardware's own delay); unknown before the stream runs.
  const int delay = out.delay();
  if (delay >= 0) stream_latency_us = std::max(0, delay - p) * 1000000.0 / f.rate;
  const double latency_us = padding * 1000000.0 / f.rate + stream_latency_us;
  playout.render(scratch.data(), int(n), f.rate, vclock_us(), latency_us);
  const float gain = muted.load() ? 0.0f : 1.0f;
  audio_out::write_device_frames(scratch.data(), int(n), gain, f.kind, f.channels, f.block_align, bytes.data());
  return out.write(bytes.data(), n) >= 0;
}

void AudioPlayer::Impl::trace() {
  const uint64_t now = vclock_us();
  if (now < next_trace) return;
  next_trace = now + kTraceEveryUs;
  const int delay = out.delay();
  const audio_playout::PlayoutTotals t = playout.totals();
  char text[kHealthTextMax];
  snprintf(text, sizeof text,
           "trace: level %.1f ms, device delay %.1f ms, device underruns %u, playout underruns %u, dropped %u, "
           "longest arrival gap %.1f ms",
           playout.buffered_ms(), delay >= 0 ? delay * 1000.0 / out.format().rate : -1.0,
           device_underruns + out.underruns(), t.underruns, t.dropped, double(arrival_gap_max.exchange(0)) / 1000);
  alog_line(text, true);  // a trace asked for is never rate-limited
}

void AudioPlayer::Impl::health() {
  const uint64_t now = tick_ms();
  if (next_health_ms == 0) {
    next_health_ms = now + kHealthEveryMs;
    return;
  }
  if (now < next_health_ms) return;
  next_health_ms = now + kHealthEveryMs;
  audio_playout::PlayoutHealth h = playout.take_health();
  const audio_playout::PlayoutTotals &t = h.totals;
  if (h.packets > 0) {
    char text[kHealthTextMax];
    int n = snprintf(text, sizeof text,
                     "health: level %.1f ms (low %.1f, high %.1f), target %.1f ms, speed %+.0f ppm (%+.0f..%+.0f), "
                     "underruns %u (+%u), concealed %u (+%u), dropped %u (+%u), late %u (+%u), resyncs %u, "
                     "packets %u, device %d Hz%s",
                     h.level_mean_ms, h.level_low_ms, h.level_high_ms, h.target_ms, (h.speed - 1) * 1e6,
                     (h.speed_low - 1) * 1e6, (h.speed_high - 1) * 1e6, t.underruns, t.underruns - prev_underruns,
                     t.concealed, t.concealed - prev_concealed, t.dropped, t.dropped - prev_dropped, t.late,
                     t.late - prev_late, t.resyncs, h.packets, out.format().rate, muted.load() ? ", muted" : "");
    if (n > 0 && size_t(n) < sizeof text && h.av_count > 0) {
      const double audio_ms = h.av_mean_us / 1000, lo = h.av_min_us / 1000, hi = h.av_max_us / 1000;
      const double video_ms = video_latency.load();
      if (video_ms >= 0)
        snprintf(text + n, sizeof text - size_t(n),
                 "; A/V: audio %.0f ms capture->speaker (%.0f..%.0f), video %.0f ms capture->screen, audio %.0f ms %s",
                 audio_ms, lo, hi, video_ms, std::fabs(video_ms - audio_ms), video_ms <= audio_ms ? "behind" : "ahead");
      else
        snprintf(text + n, sizeof text - size_t(n), "; audio %.0f ms capture->speaker (%.0f..%.0f)", audio_ms, lo, hi);
    }
    alog_line(text, true);
  }
  prev_underruns = t.underruns;
  prev_concealed = t.concealed;
  prev_dropped = t.dropped;
  prev_late = t.late;
}

void AudioPlayer::Impl::run() {
  const int err = platform::raise_audio_thread_priority();
  realtime = err == 0;
  if (!realtime) alog("SCHED_FIFO unavailable (%d), running at normal priority", err);
  bool failed_before = false;
  while (running.load()) {
    if (!out.is_open()) {
      std::string error;
      if (!open_device(&error)) {
        out.close();
        if (!failed_before) {  // one report per outage, not one every 500 ms
          alog("%s", error.c_str());
          alog("no usable output device, retrying");
        }
        failed_before = true;
        platform::wait_eventfd(wake_fd, kRetryMs);
        continue;
      }
      failed_before = false;
    }
    out.wait(wake_fd, kWaitMs);
    if (!running.load()) break;
    if (device_changed.exchange(false)) {
      alog("default device changed, reopening");
      out.close();
      continue;
    }
    if (!fill_once()) {
      alog("device lost, reopening");
      device_underruns += out.underruns();
      out.close();
    }
    health();
    if (audio_trace_on()) trace();
  }
  out.close();
}

AudioPlayer::AudioPlayer() : impl_(std::make_unique<Impl>()) {}

AudioPlayer::~AudioPlayer() {
  shutdown();
  // The wake-up event lives as long as the object, so a late default_device_changed
  // from another thread never writes to a closed (or reused) descriptor.
  int fd = impl_->wake_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

bool AudioPlayer::init() {
  Impl &m = *impl_;
  if (m.running.load()) return true;
  // ALSA's own messages (a block on every retry without a sound card) belong
  // in the audio log, under its limit, not on stderr. Set once, before any
  // audio thread of this process is inside ALSA.
  static std::once_flag route_alsa;
  std::call_once(route_alsa, [] { platform::set_alsa_message_sink(&alsa_library_line); });
  if (!m.decoder_ready) {
    if (!m.decoder.open(playout_log, nullptr)) return false;
    m.decoder_ready = true;
    m.playout.set_log(playout_log, nullptr);
  }
  if (m.wake_fd.load() < 0) {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return false;
    m.wake_fd.store(fd);
  }
  m.next_health_ms = 0;
  m.running.store(true);
  m.thread = std::thread([&m] { m.run(); });
  return true;
}

void AudioPlayer::submit_opus(const uint8_t *data, size_t len, uint32_t seq, int64_t capture_us) {
  const uint64_t now = vclock_us();
  if (audio_trace_on()) {
    const uint64_t last = impl_->last_arrival.exchange(now);
    if (last && now > last && now - last > impl_->arrival_gap_max.load()) impl_->arrival_gap_max.store(now - last);
  }
  impl_->playout.submit(data, len, seq, now, capture_us);
}

void AudioPlayer::set_muted(bool muted) { impl_->muted.store(muted); }
bool AudioPlayer::muted() const { return impl_->muted.load(); }
void AudioPlayer::set_video_latency_ms(double ms) { impl_->video_latency.store(ms); }
double AudioPlayer::buffered_ms() const { return impl_->playout.buffered_ms(); }

void AudioPlayer::default_device_changed() {
  impl_->device_changed.store(true);
  platform::signal_eventfd(impl_->wake_fd);
}

void AudioPlayer::shutdown() {
  Impl &m = *impl_;
  if (m.running.exchange(false)) {
    platform::signal_eventfd(m.wake_fd);
    if (m.thread.joinable()) m.thread.join();
    audio_playout::PlayoutTotals t = m.playout.totals();
    alog("stats: underruns %u (%.0f ms inserted), concealed %u, dropped %u, late %u, resyncs %u", t.underruns,
         double(t.inserted_frames) * 1000.0 / audio_playout::kInternalRate, t.concealed, t.dropped, t.late,
         t.resyncs);
  }
  m.decoder.close();
  m.decoder_ready = false;
}
