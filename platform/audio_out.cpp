// ALSA playback on "default": format negotiation, wake level, padding, recovery and waits.
#include "platform/audio_out.h"
#include "platform/thread_priority.h"

#include <alsa/asoundlib.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace platform {

namespace {

// Opens ALSA's "default" playback device non-blocking and negotiates interleaved access, the first
// format in kFormats the device accepts, channels and rate near the preferred ones, about 5 ms
// periods and a buffer of kAudioPeriodsPerBuffer periods, recording what was granted in format_.
// After open, set_wake_padding moves the wake level, padding and write feed and measure the queue,
// each counting an underrun and recovering once, and delay reports latency. wait polls the device
// descriptors plus an optional eventfd kept in the extra last slot of fds_; wait_eventfd and
// signal_eventfd serve the same eventfd without a device. close resets the handle, format,
// descriptors and underrun count, and open runs it first and on every failure.
constexpr char kDeviceName[] = "default";
constexpr int kAudioThreadPriority = 10;  // low among real-time threads: above normal work, below the system's own

struct FormatChoice {
  snd_pcm_format_t format;
  SampleKind kind;
  int bytes;
  int bits;
};
// Order is preference: open takes the first entry the device tests positive for, so float is tried
// before 16-bit; bytes gives block_align and bits is only reported.
constexpr FormatChoice kFormats[] = {
    {SND_PCM_FORMAT_FLOAT_LE, SampleKind::kFloat32, 4, 32},
    {SND_PCM_FORMAT_S16_LE, SampleKind::kInt16, 2, 16},
    {SND_PCM_FORMAT_S24_3LE, SampleKind::kInt24Packed, 3, 24},
    {SND_PCM_FORMAT_S32_LE, SampleKind::kInt32, 4, 32},
};

std::string describe(const char *call, int err) {
  char text[160];
  snprintf(text, sizeof text, "%s failed: %s (%d)", call, snd_strerror(err), err);
  return text;
}

// Loaded once per message, so a sink stored from another thread is seen whole by ALSA's handler.
std::atomic<void (*)(const char *)> g_alsa_sink{nullptr};

// ALSA's error callback: the same line its default handler prints, to the sink.
void alsa_message(const char *file, int line, const char *function, int err, const char *fmt, ...) {
  void (*sink)(const char *) = g_alsa_sink.load();
  if (sink == nullptr) return;
  char text[kAlsaMessageMax];
  int n = snprintf(text, sizeof text, "%s:%d:(%s) ", file ? file : "?", line, function ? function : "?");
  if (n < 0) return;
  // snprintf and vsnprintf return the untruncated length, so n can reach or pass the buffer size;
  // these checks then skip the later appends instead of writing past the end.
  if (size_t(n) < sizeof text) {
    va_list ap;
    va_start(ap, fmt);
    const int m = vsnprintf(text + n, sizeof text - size_t(n), fmt, ap);
    va_end(ap);
    if (m > 0) n += m;
  }
  if (err != 0 && size_t(n) < sizeof text) snprintf(text + n, sizeof text - size_t(n), ": %s", snd_strerror(err));
  sink(text);
}

}  // namespace

void set_alsa_message_sink(void (*sink)(const char *line)) {
  g_alsa_sink.store(sink);
  // A null sink also hands ALSA a null handler, which restores its default printing.
  snd_lib_error_set_handler(sink ? &alsa_message : nullptr);
}

AlsaOutput::~AlsaOutput() { close(); }

void AlsaOutput::close() {
  if (pcm_) {
    // Drop discards queued frames at once rather than playing them out.
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
  }
  pcm_ = nullptr;
  format_ = AudioDeviceFormat{};
  fds_.clear();
  underruns_ = 0;
}

bool AlsaOutput::open(std::string *error) {
  close();
  // Closing on failure keeps a half-configured device from staying open.
  auto fail = [&](std::string text) {
    if (error) *error = std::move(text);
    close();
    return false;
  };
  int rc = snd_pcm_open(&pcm_, kDeviceName, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (rc < 0) {
    pcm_ = nullptr;
    return fail(describe("snd_pcm_open(default)", rc));
  }

  snd_pcm_hw_params_t *hw;
  snd_pcm_hw_params_alloca(&hw);
  if ((rc = snd_pcm_hw_params_any(pcm_, hw)) < 0) return fail(describe("snd_pcm_hw_params_any", rc));
  if ((rc = snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
    return fail(describe("snd_pcm_hw_params_set_access", rc));
  const FormatChoice *choice = nullptr;
  for (const FormatChoice &f : kFormats)
    if (snd_pcm_hw_params_test_format(pcm_, hw, f.format) == 0) {
      choice = &f;
      break;
    }
  if (!choice) return fail("unsupported mix format: the device takes none of FLOAT_LE, S16_LE, S24_3LE, S32_LE");
  if ((rc = snd_pcm_hw_params_set_format(pcm_, hw, choice->format)) < 0)
    return fail(describe("snd_pcm_hw_params_set_format", rc));
  unsigned channels = kAudioPreferredChannels;
  if ((rc = snd_pcm_hw_params_set_channels_near(pcm_, hw, &channels)) < 0)
    return fail(describe("snd_pcm_hw_params_set_channels_near", rc));
  unsigned rate = kAudioPreferredRate;
  if ((rc = snd_pcm_hw_params_set_rate_near(pcm_, hw, &rate, nullptr)) < 0)
    return fail(describe("snd_pcm_hw_params_set_rate_near", rc));
  // A granted rate or channel count of 0 cannot give a usable block_align or period.
  if (rate < 1 || channels < 1) {
    char text[120];
    snprintf(text, sizeof text, "unsupported mix format: %u bits, %u ch, %u Hz", unsigned(choice->bits), channels, rate);
    return fail(text);
  }
  // At 48000 Hz this asks for 240 frames; the device may round it, and the granted value is read
  // back after snd_pcm_hw_params.
  snd_pcm_uframes_t period = rate / 200;  // 5 ms
  if ((rc = snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, nullptr)) < 0)
    return fail(describe("snd_pcm_hw_params_set_period_size_near", rc));
  snd_pcm_uframes_t buffer = period * kAudioPeriodsPerBuffer;
  if ((rc = snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &buffer)) < 0)
    return fail(describe("snd_pcm_hw_params_set_buffer_size_near", rc));
  if ((rc = snd_pcm_hw_params(pcm_, hw)) < 0) return fail(describe("snd_pcm_hw_params", rc));
  snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
  snd_pcm_hw_params_get_buffer_size(hw, &buffer);

  format_.rate = int(rate);
  format_.channels = int(channels);
  format_.bits = choice->bits;
  format_.kind = choice->kind;
  format_.block_align = int(channels) * choice->bytes;
  format_.buffer_frames = uint32_t(buffer);
  format_.period_frames = uint32_t(period);

  snd_pcm_sw_params_t *sw;
  snd_pcm_sw_params_alloca(&sw);
  if ((rc = snd_pcm_sw_params_current(pcm_, sw)) < 0) return fail(describe("snd_pcm_sw_params_current", rc));
  // A start threshold of 1 starts playback with the first written frame; avail_min of one period
  // makes poll wake when a period of space is free.
  snd_pcm_sw_params_set_start_threshold(pcm_, sw, 1);
  snd_pcm_sw_params_set_avail_min(pcm_, sw, period);
  if ((rc = snd_pcm_sw_params(pcm_, sw)) < 0) return fail(describe("snd_pcm_sw_params", rc));

  int n = snd_pcm_poll_descriptors_count(pcm_);
  if (n < 1) return fail(describe("snd_pcm_poll_descriptors_count", n < 0 ? n : -EINVAL));
  // One slot beyond the device's descriptors holds the wake eventfd that wait fills in.
  fds_.resize(size_t(n) + 1);
  if ((rc = snd_pcm_poll_descriptors(pcm_, fds_.data(), unsigned(n))) < 0)
    return fail(describe("snd_pcm_poll_descriptors", rc));
  if ((rc = snd_pcm_prepare(pcm_)) < 0) return fail(describe("snd_pcm_prepare", rc));
  return true;
}

bool AlsaOutput::set_wake_padding(uint32_t frames) {
  if (!pcm_) return false;
  snd_pcm_sw_params_t *sw;
  snd_pcm_sw_params_alloca(&sw);
  if (snd_pcm_sw_params_current(pcm_, sw) < 0) return false;
  // avail_min counts free space, so waking at buffer minus frames means waking once no more than
  // frames remain queued: buffer 960 and frames 240 wake at 720 free. A padding of the whole
  // buffer or more falls back to 1.
  uint32_t avail_min = frames < format_.buffer_frames ? format_.buffer_frames - frames : 1;
  snd_pcm_sw_params_set_avail_min(pcm_, sw, avail_min);
  return snd_pcm_sw_params(pcm_, sw) == 0;
}

int AlsaOutput::padding() {
  if (!pcm_) return -ENODEV;
  snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
  // EPIPE is an underrun and ESTRPIPE a suspend; recover runs silently (third argument 1) and the
  // free space is read again.
  if (avail == -EPIPE || avail == -ESTRPIPE) {
    ++underruns_;
    int rc = snd_pcm_recover(pcm_, int(avail), 1);
    if (rc < 0) return rc;
    avail = snd_pcm_avail_update(pcm_);
  }
  if (avail < 0) return int(avail);
  snd_pcm_uframes_t a = snd_pcm_uframes_t(avail);
  // Free space can exceed the buffer after an xrun; clamping keeps the queued count from going
  // negative.
  if (a > format_.buffer_frames) a = format_.buffer_frames;
  return int(format_.buffer_frames - a);
}

int AlsaOutput::write(const void *data, uint32_t frames) {
  if (!pcm_) return -ENODEV;
  snd_pcm_sframes_t w = snd_pcm_writei(pcm_, data, frames);
  if (w == -EPIPE || w == -ESTRPIPE) {
    ++underruns_;
    int rc = snd_pcm_recover(pcm_, int(w), 1);
    if (rc < 0) return rc;
    w = snd_pcm_writei(pcm_, data, frames);
  }
  // A full non-blocking device reports EAGAIN; that is returned as 0 frames written, while a short
  // positive count passes through unchanged.
  if (w == -EAGAIN) return 0;
  return int(w);
}

int AlsaOutput::delay() {
  if (!pcm_) return -ENODEV;
  snd_pcm_sframes_t d = 0;
  const int rc = snd_pcm_delay(pcm_, &d);
  if (rc < 0) return rc;
  // A negative delay, possible around an underrun, is reported as 0.
  return d < 0 ? 0 : int(d);
}

void AlsaOutput::wait(int wake_fd, int timeout_ms) {
  if (!pcm_) {
    wait_eventfd(wake_fd, timeout_ms);
    return;
  }
  const size_t n = fds_.size() - 1;
  for (size_t i = 0; i < n; ++i) fds_[i].revents = 0;
  fds_[n] = {wake_fd, POLLIN, 0};
  // With no eventfd the extra slot is left out of the poll; a timeout or poll error returns
  // without reading anything.
  int rc = poll(fds_.data(), wake_fd >= 0 ? n + 1 : n, timeout_ms);
  if (rc <= 0) return;
  if (wake_fd >= 0 && (fds_[n].revents & POLLIN)) {
    uint64_t v;
    (void)!::read(wake_fd, &v, sizeof v);
  }
  // Lets the device clear what woke it (a plug-in's timer, for one).
  unsigned short revents = 0;
  snd_pcm_poll_descriptors_revents(pcm_, fds_.data(), unsigned(n), &revents);
}

int raise_audio_thread_priority() {
  int err = 0;
  // Returns the code raise_thread_priority stored in err, or 0 if it stored none.
  raise_thread_priority(kAudioThreadPriority, 0, &err);
  return err;
}

void wait_eventfd(int fd, int timeout_ms) {
  if (fd < 0) {
    // Without an eventfd the whole timeout is slept; nothing can cut it short.
    usleep(unsigned(timeout_ms) * 1000u);
    return;
  }
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN)) {
    uint64_t v;
    (void)!::read(fd, &v, sizeof v);
  }
}

void signal_eventfd(int fd) {
  if (fd < 0) return;
  // Adds 1 to the eventfd counter, which makes a poll in wait or wait_eventfd return.
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace platform
