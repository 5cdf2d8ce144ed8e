// Paced test device set-up: configuration file, environment override and reading the output back.
#include "support/paced_audio.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/temp_home.h"

#ifndef ZZ_PACED_PCM_MODULE
#error "ZZ_PACED_PCM_MODULE must name the paced PCM plug-in"
#endif

namespace zz_test {

namespace {

// Bytes per channel sample. Any name other than S16_LE or S24_3LE counts as 4 bytes.
int sample_bytes(const std::string &format) {
  if (format == "S16_LE") return 2;
  if (format == "S24_3LE") return 3;
  return 4;  // FLOAT_LE, S32_LE
}

}  // namespace

PacedAudioDevice::PacedAudioDevice(PacedDeviceOptions options) : options_(std::move(options)) {
  // In memory where possible: the device writes from the audio thread, and writes to
  // a disk file can stall it behind the machine's writeback.
  char shm[] = "/dev/shm/zz-paced-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so these are writable arrays and not literals. /tmp is
  // used only when /dev/shm cannot hold the folder.
  char tmp[] = "/tmp/zz-paced-XXXXXX";
  if (mkdtemp(shm))
    dir_ = shm;
  else if (mkdtemp(tmp))
    dir_ = tmp;
  else
    throw std::runtime_error("mkdtemp failed");
  config_path_ = dir_ + "/asound.conf";
  output_path_ = dir_ + "/out.raw";
  fail_path_ = dir_ + "/fail";
  timing_path_ = dir_ + "/starts";
  limit_path_ = dir_ + "/limit";
  std::ostringstream conf;
  // Registers the plug-in type zzpaced from the module and makes it the default PCM. The format,
  // rate and channels given here become the only ones it offers.
  conf << "pcm_type.zzpaced { lib \"" << ZZ_PACED_PCM_MODULE << "\" }\n"
       << "pcm.!default {\n"
       << "  type zzpaced\n"
       << "  file \"" << output_path_ << "\"\n"
       << "  fail_file \"" << fail_path_ << "\"\n"
       << "  timing_file \"" << timing_path_ << "\"\n"
       << "  limit_file \"" << limit_path_ << "\"\n"
       << "  format \"" << options_.format << "\"\n"
       << "  rate " << options_.rate << "\n"
       << "  channels " << options_.channels << "\n"
       << "}\n";
  write_all(config_path_, conf.str());
  // Starts the output empty: the device appends and counts its file index on from the file's
  // existing size.
  write_all(output_path_, "");
  // The file must already hold 8 bytes before it is mapped. Eight 0xff bytes read as UINT64_MAX,
  // which is kNoLimit.
  write_all(limit_path_, std::string(sizeof *limit_, '\xff'));  // kNoLimit
  const int fd = open(limit_path_.c_str(), O_RDWR | O_CLOEXEC);
  void *m = fd >= 0 ? mmap(nullptr, sizeof *limit_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  // The mapping stays valid after the descriptor is closed.
  if (fd >= 0) close(fd);
  if (m == MAP_FAILED) {
    // A throwing constructor never reaches the destructor, so the folder is removed here.
    remove_tree(dir_);
    throw std::runtime_error("cannot map the paced device's limit file");
  }
  limit_ = static_cast<uint64_t *>(m);
}

PacedAudioDevice::~PacedAudioDevice() {
  // Only an installed device touches the environment. Freeing ALSA's cached configuration makes
  // later opens read the restored path.
  if (installed_) {
    if (had_env_)
      setenv("ALSA_CONFIG_PATH", saved_env_.c_str(), 1);
    else
      unsetenv("ALSA_CONFIG_PATH");
    snd_config_update_free_global();
  }
  munmap(limit_, sizeof *limit_);
  remove_tree(dir_);
}

void PacedAudioDevice::install() {
  // The original value is saved on the first install only, so a second install does not save this
  // device's own path.
  if (!installed_) {
    const char *old = getenv("ALSA_CONFIG_PATH");
    had_env_ = old != nullptr;
    if (old) saved_env_ = old;
    installed_ = true;
  }
  setenv("ALSA_CONFIG_PATH", config_path_.c_str(), 1);
  // ALSA caches the configuration it read; make it read ours.
  snd_config_update_free_global();
}

std::vector<std::string> PacedAudioDevice::child_environment() const { return {"ALSA_CONFIG_PATH=" + config_path_}; }

void PacedAudioDevice::set_failing(bool failing) {
  if (failing)
    write_all(fail_path_, "1");
  else
    unlink(fail_path_.c_str());
}

// The mapping is shared with the device, which reads it with an acquire load while it plays, so a
// new limit takes effect without rewriting the file.
void PacedAudioDevice::set_play_limit(uint64_t frames) { __atomic_store_n(limit_, frames, __ATOMIC_RELEASE); }

std::string PacedAudioDevice::read_output() const { return read_all(output_path_); }

size_t PacedAudioDevice::frames_written() const {
  // Bytes divided by bytes per frame, so a trailing partial frame is dropped: S16_LE stereo is 4
  // bytes a frame, and 4802 bytes give 1200 frames.
  return read_output().size() / size_t(sample_bytes(options_.format) * options_.channels);
}

std::vector<PacedAudioDevice::Start> PacedAudioDevice::starts() const {
  std::vector<Start> out;
  // Without a timing file the list is empty. Lines whose word is not "start" are skipped, and
  // parsing stops at the first malformed triple.
  std::istringstream in(exists(timing_path_) ? read_all(timing_path_) : std::string());
  std::string word;
  Start s;
  while (in >> word >> s.ns >> s.frame)
    if (word == "start") out.push_back(s);
  return out;
}

uint64_t PacedAudioDevice::play_time_ns(uint64_t frame) const {
  const Start *by = nullptr;
  const std::vector<Start> all = starts();
  for (const Start &s : all)
    if (s.frame <= frame) by = &s;
  if (!by) return 0;
  // Starts at (5000000000 ns, frame 48000) and rate 48000 put frame 48480 at 5000000000 +
  // 480*1000000000/48000 = 5010000000 ns. Multiplying before dividing keeps nanosecond precision.
  return by->ns + (frame - by->frame) * 1000000000ull / uint64_t(options_.rate);
}

std::vector<float> PacedAudioDevice::read_samples() const {
  const std::string raw = read_output();
  const int bytes = sample_bytes(options_.format);
  const size_t n = raw.size() / size_t(bytes);
  std::vector<float> out(n);
  const auto *p = reinterpret_cast<const uint8_t *>(raw.data());
  for (size_t i = 0; i < n; ++i, p += bytes) {
    // The format name is checked before the width, because FLOAT_LE and S32_LE are both 4 bytes.
    if (options_.format == "FLOAT_LE") {
      memcpy(&out[i], p, 4);
    } else if (bytes == 2) {
      int16_t v;
      memcpy(&v, p, 2);
      out[i] = v / 32767.0f;
    } else if (bytes == 3) {
      // The three little-endian bytes go into the top 24 bits, and the arithmetic shift right by 8
      // sign-extends them: ff ff ff gives -1.
      int32_t v = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
      out[i] = float(v / 8388607.0);
    } else {
      int32_t v;
      memcpy(&v, p, 4);
      out[i] = float(v / 2147483647.0);
    }
  }
  return out;
}

double dominant_frequency(const std::vector<float> &mono, int rate, double lo_hz, double hi_hz) {
  double best_f = 0, best = -1;
  const double pi = std::acos(-1.0);
  // A brute-force single-bin DFT, costing samples times ((hi-lo)/0.5+1) bins. Ties keep the lower
  // frequency because of the strict >. When lo > hi the result is 0.
  for (double f = lo_hz; f <= hi_hz; f += 0.5) {
    double re = 0, im = 0;
    const double w = 2 * pi * f / rate;
    for (size_t i = 0; i < mono.size(); ++i) {
      re += mono[i] * std::cos(w * double(i));
      im += mono[i] * std::sin(w * double(i));
    }
    const double m = re * re + im * im;
    if (m > best) best = m, best_f = f;
  }
  return best_f;
}

}  // namespace zz_test
