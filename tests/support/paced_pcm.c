/* Paced test playback device: an ALSA ioplug plug-in that consumes frames at the real rate and
 * appends every frame written to it to a file.
 *
 * ALSA's `file` device over `null` takes frames as fast as they come, so a player
 * on it spins far faster than real time. This device plays like a sound card: its
 * hardware position advances with CLOCK_MONOTONIC from the moment the stream
 * starts, an application that falls behind gets an underrun (-EPIPE), and poll()
 * wakes the application once per period through a timerfd.
 *
 * Use from a test: zz_test::PacedAudioDevice (tests/support/paced_audio.h) writes
 * an ALSA configuration whose "default" PCM is this device and sets
 * ALSA_CONFIG_PATH, for this process or for a child process's environment, then
 * reads the written file back. By hand, a configuration looks like:
 *
 *   pcm_type.zzpaced { lib "/abs/path/libasound_module_pcm_zzpaced.so" }
 *   pcm.!default {
 *     type zzpaced
 *     file "/tmp/out.raw"        # frames are appended here, raw interleaved
 *     format "FLOAT_LE"          # the only format offered (any ALSA format name)
 *     rate 48000                 # the only rate offered
 *     channels 2                 # the only channel count offered
 *     fail_file "/tmp/fail"      # optional: while this file exists, prepare and
 *                                # start fail with -ENODEV and a running stream xruns
 *     timing_file "/tmp/starts"  # optional: one line "start NS FRAME" per start: the
 *                                # frame at index FRAME of the file plays at NS
 *     limit_file "/tmp/limit"    # optional: 8 bytes, a native uint64 the test
 *   }                            # changes in place: the device plays no frame at
 *                                # or past that file index; it waits there like a
 *                                # card whose clock stopped (all ones: no limit)
 *
 * A stream that fails while running reports an underrun; the application's
 * snd_pcm_recover then calls prepare, which reports -ENODEV: the device is lost
 * until the fail file is removed.
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

typedef struct {
  snd_pcm_ioplug_t io;
  int out_fd;
  int timer_fd;
  int timing_fd;          /* -1 without a timing file */
  char *fail_path;
  snd_pcm_format_t format;
  unsigned rate;
  unsigned channels;
  unsigned frame_bytes;
  uint64_t written;       /* frames taken since prepare */
  uint64_t file_frames;   /* frames in the output file, over every open */
  uint64_t prepare_frame; /* file index of the first frame written since prepare */
  uint64_t start_ns;      /* CLOCK_MONOTONIC at start */
  uint64_t last_consumed; /* frames played at the last pointer call */
  uint64_t base_ns;       /* CLOCK_MONOTONIC at which base_frames had been played */
  uint64_t base_frames;   /* moved on only while the play limit holds the device */
  const uint64_t *limit;  /* the mapped limit file, or NULL */
  int running;
  snd_pcm_uframes_t avail_min;
} paced_t;

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static int failing(const paced_t *p) { return p->fail_path && access(p->fail_path, F_OK) == 0; }

/* Frames played so far; more than were written means an underrun. At the play
 * limit the device's clock stands still, and runs on from there once it rises. */
static uint64_t consumed(paced_t *p) {
  if (!p->running) return p->last_consumed;
  const uint64_t now = now_ns();
  uint64_t c = p->base_frames + (now - p->base_ns) * p->rate / 1000000000u;
  if (p->limit) {
    const uint64_t limit = __atomic_load_n(p->limit, __ATOMIC_ACQUIRE);
    const uint64_t room = limit > p->prepare_frame ? limit - p->prepare_frame : 0;
    if (c >= room) {
      c = room > p->base_frames ? room : p->base_frames;
      p->base_frames = c;
      p->base_ns = now;
    }
  }
  return c;
}

static int paced_start(snd_pcm_ioplug_t *io) {
  paced_t *p = io->private_data;
  if (failing(p)) return -ENODEV;
  p->start_ns = now_ns();
  p->base_ns = p->start_ns;
  p->base_frames = 0;
  p->last_consumed = 0;
  p->running = 1;
  if (p->timing_fd >= 0) {
    /* Frame j since prepare plays at start + j / rate: a test maps file indexes to play times. */
    char line[64];
    int n = snprintf(line, sizeof line, "start %llu %llu\n", (unsigned long long)p->start_ns,
                     (unsigned long long)p->prepare_frame);
    if (n > 0) (void)!write(p->timing_fd, line, (size_t)n);
  }
  return 0;
}

static int paced_stop(snd_pcm_ioplug_t *io) {
  paced_t *p = io->private_data;
  p->last_consumed = consumed(p);
  p->running = 0;
  return 0;
}

static snd_pcm_sframes_t paced_pointer(snd_pcm_ioplug_t *io) {
  paced_t *p = io->private_data;
  if (!p->running) return (snd_pcm_sframes_t)(p->last_consumed % io->buffer_size);
  if (failing(p)) return -EPIPE;
  uint64_t c = consumed(p);
  if (c > p->written) return -EPIPE;
  p->last_consumed = c;
  return (snd_pcm_sframes_t)(c % io->buffer_size);
}

static snd_pcm_sframes_t paced_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                        snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  paced_t *p = io->private_data;
  const char *src = (const char *)areas[0].addr + (areas[0].first + areas[0].step * offset) / 8;
  size_t left = size * p->frame_bytes;
  while (left > 0) {
    ssize_t w = write(p->out_fd, src, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -EIO;
    }
    src += w;
    left -= (size_t)w;
  }
  p->written += size;
  p->file_frames += size;
  return (snd_pcm_sframes_t)size;
}

static int paced_prepare(snd_pcm_ioplug_t *io) {
  paced_t *p = io->private_data;
  if (failing(p)) return -ENODEV;
  p->written = 0;
  p->prepare_frame = p->file_frames;
  p->last_consumed = 0;
  p->running = 0;
  /* One tick per period, starting at once, so that poll() returns for a prepared stream too. */
  uint64_t period_ns = (uint64_t)io->period_size * 1000000000u / p->rate;
  if (period_ns == 0) period_ns = 1000000;
  struct itimerspec its;
  its.it_value.tv_sec = 0;
  its.it_value.tv_nsec = 1000;
  its.it_interval.tv_sec = (time_t)(period_ns / 1000000000u);
  its.it_interval.tv_nsec = (long)(period_ns % 1000000000u);
  timerfd_settime(p->timer_fd, 0, &its, NULL);
  return 0;
}

static int paced_sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params) {
  paced_t *p = io->private_data;
  snd_pcm_uframes_t v = 1;
  snd_pcm_sw_params_get_avail_min(params, &v);
  p->avail_min = v ? v : 1;
  return 0;
}

static int paced_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds,
                              unsigned short *revents) {
  paced_t *p = io->private_data;
  uint64_t ticks;
  (void)nfds;
  if (pfd[0].revents & POLLIN) (void)!read(p->timer_fd, &ticks, sizeof ticks);
  *revents = 0;
  if (failing(p)) {
    *revents = POLLOUT | POLLERR;
    return 0;
  }
  uint64_t c = consumed(p);
  uint64_t queued = p->written > c ? p->written - c : 0;
  uint64_t avail = queued < io->buffer_size ? io->buffer_size - queued : 0;
  if (c > p->written || avail >= p->avail_min) *revents = POLLOUT;
  return 0;
}

/* Closes and frees what the device holds; for close and for a failed open. */
static void paced_free(paced_t *p) {
  if (p->out_fd >= 0) close(p->out_fd);
  if (p->timer_fd >= 0) close(p->timer_fd);
  if (p->timing_fd >= 0) close(p->timing_fd);
  if (p->limit) munmap((void *)p->limit, sizeof *p->limit);
  free(p->fail_path);
  free(p);
}

static int paced_close(snd_pcm_ioplug_t *io) {
  paced_free(io->private_data);
  return 0;
}

static const snd_pcm_ioplug_callback_t paced_callback = {
    .start = paced_start,
    .stop = paced_stop,
    .pointer = paced_pointer,
    .transfer = paced_transfer,
    .close = paced_close,
    .prepare = paced_prepare,
    .sw_params = paced_sw_params,
    .poll_revents = paced_poll_revents,
};

SND_PCM_PLUGIN_DEFINE_FUNC(zzpaced) {
  snd_config_iterator_t i, next;
  const char *file = NULL, *fail = NULL, *timing = NULL, *limit = NULL, *format = "FLOAT_LE";
  long rate = 48000, channels = 2;
  int err;
  (void)root;

  snd_config_for_each(i, next, conf) {
    snd_config_t *n = snd_config_iterator_entry(i);
    const char *id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
    if (strcmp(id, "file") == 0 && snd_config_get_string(n, &file) == 0) continue;
    if (strcmp(id, "fail_file") == 0 && snd_config_get_string(n, &fail) == 0) continue;
    if (strcmp(id, "timing_file") == 0 && snd_config_get_string(n, &timing) == 0) continue;
    if (strcmp(id, "limit_file") == 0 && snd_config_get_string(n, &limit) == 0) continue;
    if (strcmp(id, "format") == 0 && snd_config_get_string(n, &format) == 0) continue;
    if (strcmp(id, "rate") == 0 && snd_config_get_integer(n, &rate) == 0) continue;
    if (strcmp(id, "channels") == 0 && snd_config_get_integer(n, &channels) == 0) continue;
    SNDERR("zzpaced: unknown or malformed field %s", id);
    return -EINVAL;
  }
  snd_pcm_format_t fmt = snd_pcm_format_value(format);
  if (!file || fmt == SND_PCM_FORMAT_UNKNOWN || rate < 1 || channels < 1 || channels > 32) {
    SNDERR("zzpaced: needs a file, a known format, a rate and 1..32 channels");
    return -EINVAL;
  }

  paced_t *p = calloc(1, sizeof *p);
  if (!p) return -ENOMEM;
  p->format = fmt;
  p->rate = (unsigned)rate;
  p->channels = (unsigned)channels;
  p->frame_bytes = (unsigned)(snd_pcm_format_physical_width(fmt) / 8 * channels);
  p->avail_min = 1;
  p->fail_path = fail ? strdup(fail) : NULL;
  p->out_fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  p->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  p->timing_fd = timing ? open(timing, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
  if (p->out_fd < 0 || p->timer_fd < 0 || (timing && p->timing_fd < 0)) {
    err = -errno;
    paced_free(p);
    return err;
  }
  if (limit) {
    int fd = open(limit, O_RDONLY | O_CLOEXEC);
    void *m = fd >= 0 ? mmap(NULL, sizeof *p->limit, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    err = fd < 0 ? -errno : m == MAP_FAILED ? -EINVAL : 0;
    if (fd >= 0) close(fd);
    if (err < 0) {
      SNDERR("zzpaced: cannot map the limit file %s", limit);
      paced_free(p);
      return err;
    }
    p->limit = m;
  }

  {
    /* A reopened device appends: its frames count on from what the file holds. */
    struct stat st;
    if (fstat(p->out_fd, &st) == 0) p->file_frames = (uint64_t)st.st_size / p->frame_bytes;
  }

  p->io.version = SND_PCM_IOPLUG_VERSION;
  p->io.name = "ZaviZuviru paced test device";
  p->io.callback = &paced_callback;
  p->io.private_data = p;
  p->io.poll_fd = p->timer_fd;
  p->io.poll_events = POLLIN;
  p->io.mmap_rw = 0;
  err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
  if (err < 0) {
    paced_free(p);
    return err;
  }

  unsigned int access_list[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  unsigned int format_list[] = {(unsigned)fmt};
  if ((err = snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_ACCESS, 1, access_list)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_FORMAT, 1, format_list)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_CHANNELS, p->channels, p->channels)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_RATE, p->rate, p->rate)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 16 * p->frame_bytes,
                                             1 << 20)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0) {
    snd_pcm_ioplug_delete(&p->io);
    return err;
  }
  *pcmp = p->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(zzpaced);
