// Reading, splitting and the frame schedule of file playback.
#include "media/playback/playback_plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace {

// 64 KiB read buffer on the stack.
constexpr size_t kReadChunk = 64 * 1024;
constexpr int kFitPercent = 85;

}  // namespace

bool read_file(const std::string &path, std::vector<uint8_t> &out) {
  // O_NONBLOCK keeps open from waiting on a FIFO with no writer; the regular-file check below then
  // refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  try {
    // Reserving st_size up front avoids growing the vector; a bad_alloc here or in insert makes
    // the read fail. Reading still goes on to the end of file, so the file's size when read is
    // what counts.
    out.reserve(out.size() + static_cast<size_t>(st.st_size));
    uint8_t chunk[kReadChunk];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (n == 0) break;
      out.insert(out.end(), chunk, chunk + n);
    }
  } catch (const std::bad_alloc &) {
    ok = false;
  }
  ::close(fd);
  return ok;
}

// 0 and 1001 become 60; 30 stays 30.
int playback_fps(int fps) { return fps < 1 || fps > kPlaybackMaxFps ? kPlaybackDefaultFps : fps; }

bool plan_file_playback(const std::string &path, int fps, PlaybackPlan *plan, std::string *error) {
  if (path.empty()) {
    *error = "No input file given.";
    return false;
  }
  plan->fps = playback_fps(fps);
  plan->bytes.clear();
  if (!read_file(path, plan->bytes) || plan->bytes.empty()) {
    *error = "Cannot read " + path;
    return false;
  }
  const uint8_t *data = plan->bytes.data();
  const size_t size = plan->bytes.size();
  plan->codec = codec_from_extension(path);
  // Bytes are sniffed only when the extension names no codec, from at most kSniffNals start codes.
  if (plan->codec == 0) plan->codec = sniff_codec(data, size, find_nal_units(data, size, kSniffNals));
  if (!index_access_units(data, size, plan->codec, &plan->units, &plan->nal_count)) {
    // The file's bytes are released when the index cannot be held.
    plan->bytes = {};
    *error = "Cannot read " + path;
    return false;
  }
  if (plan->units.empty()) {
    *error = "No access units found (expected a raw Annex B HEVC/H.264 stream).";
    return false;
  }
  plan->key_units = 0;
  for (const AccessUnit &u : plan->units) plan->key_units += u.key ? 1 : 0;
  return true;
}

void PlaybackPacer::start(int fps, uint64_t now) {
  // Integer division: 60 fps gives 16666 us.
  interval_us = 1000000 / static_cast<uint64_t>(playback_fps(fps));
  next_us = now;
}

void PlaybackPacer::advance(uint64_t now) {
  next_us += interval_us;
  // At 60 fps, more than 66664 us late restarts the schedule one interval from now, dropping the
  // backlog rather than submitting a burst of frames to catch up.
  if (now > next_us && now - next_us > kPlaybackCatchUpIntervals * interval_us) next_us = now + interval_us;
}

void PlaybackCursor::step(const std::vector<AccessUnit> &units,
                          const std::function<bool(const AccessUnit &)> &submit) {
  if (units.empty()) return;
  const AccessUnit &u = units[next];
  // After a failed submit, units are passed over until a key unit submits; a failed key unit keeps
  // skipping.
  if (!skipping || u.key) {
    if (submit(u)) {
      skipping = false;
    } else {
      ++submit_failures;
      skipping = true;
    }
  }
  if (++next >= units.size()) {
    next = 0;
    ++loops;
  }
}

void fit_playback_size(int sw, int sh, int aw, int ah, int *w, int *h) {
  // 64-bit arithmetic keeps the products from overflowing. Stream 3840x2160 in a 1920x1080 area:
  // limits 1632x918, width scaled first gives 1632x918, which the height check leaves as is.
  const int64_t max_w = int64_t{aw} * kFitPercent / 100, max_h = int64_t{ah} * kFitPercent / 100;
  int64_t cw = sw, ch = sh;
  if (cw > max_w && cw > 0) {
    ch = ch * max_w / cw;
    cw = max_w;
  }
  if (ch > max_h && ch > 0) {
    cw = cw * max_h / ch;
    ch = max_h;
  }
  *w = static_cast<int>(std::max<int64_t>(1, cw));
  *h = static_cast<int>(std::max<int64_t>(1, ch));
}
