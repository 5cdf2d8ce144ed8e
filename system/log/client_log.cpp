// client.log: whole lines under one lock, rotation at the host log's size, safe text.
#include "system/log/client_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <tesk.h>

#include "platform/private_file.h"
#include "platform/user_folders.h"
#include "system/log/log_printf.h"

namespace {

std::mutex g_log_mutex;
// Set on the first line, so a failed open is not retried until client_log_reset_for_tests.
bool g_log_tried = false;
int g_log_fd = -1;
// Bytes in the open file, from fstat at open plus each line written; drives rotation.
int64_t g_log_size = 0;
std::string g_log_path;

std::string state_folder() {
  std::string base = platform::state_home();
  if (base.empty()) return {};
  return base + "/" + platform::kAppFolderName;
}

// Opens (or creates privately) the log for appending; -1 on failure.
int open_log(const std::string &path, int64_t *size) {
  // O_NOFOLLOW refuses a symbolic link in place of the log, and O_NONBLOCK keeps the open from
  // waiting on a FIFO, which the S_ISREG test then rejects.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st{};
  // Only a regular file owned by this effective user is used; group or other permission bits are
  // then removed.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    ::close(fd);
    return -1;
  }
  if ((st.st_mode & 077) != 0) fchmod(fd, 0600);
  *size = st.st_size;
  return fd;
}

// Called with g_log_mutex held.
void try_open_locked() {
  // Marked first, so a missing state folder or failed folder creation also uses up the one
  // attempt.
  g_log_tried = true;
  std::string dir = state_folder();
  if (dir.empty() || !platform::make_private_dirs(dir)) return;
  g_log_path = dir + "/client.log";
  g_log_fd = open_log(g_log_path, &g_log_size);
}

// Called with g_log_mutex held, before a line that would pass the bound.
void rotate_locked() {
  ::close(g_log_fd);
  g_log_fd = -1;
  std::string old = g_log_path + ".1";
  ::rename(g_log_path.c_str(), old.c_str());
  g_log_fd = open_log(g_log_path, &g_log_size);
}

void client_log_sink(void *, const char *tag, const char *text) { client_log(tag, text); }

void write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    // Loops over short writes and EINTR; any other error drops the rest of the line.
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

void client_log(const char *tag, const char *text) {
  char line[kClientLogLineMax];
  struct timeval tv{};
  gettimeofday(&tv, nullptr);
  struct tm lt{};
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &lt);
  // snprintf returns the untruncated length, so an n at or past the buffer size means the line was
  // cut.
  int n = snprintf(line, sizeof line, "%02u:%02u:%02u.%03u [%s] %s\n", unsigned(lt.tm_hour), unsigned(lt.tm_min),
                   unsigned(lt.tm_sec), unsigned(tv.tv_usec / 1000), tag ? tag : "", text ? text : "");
  if (n < 0) return;
  size_t len = static_cast<size_t>(n);
  // For n = 1500, len becomes 1199 and byte 1198 becomes the line feed, leaving 1198 bytes of
  // text.
  if (len >= sizeof line) {  // cut, but keep the line feed so the next line starts on its own
    len = sizeof line - 1;
    line[len - 1] = '\n';
  }
  // The terminal copy is written before taking the lock, and even when the file cannot be opened.
  if (isatty(STDERR_FILENO)) write_all(STDERR_FILENO, line, len);

  std::lock_guard<std::mutex> lock(g_log_mutex);
  if (!g_log_tried) try_open_locked();
  if (g_log_fd < 0) return;
  // Rotation comes before the write, so a line never straddles two files and the new file starts
  // with it.
  if (g_log_size + static_cast<int64_t>(len) > kClientLogRotateAbove) {
    rotate_locked();
    if (g_log_fd < 0) return;
  }
  write_all(g_log_fd, line, len);
  g_log_size += static_cast<int64_t>(len);
}

void vlog(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vprintf({"video", kClientLogTextMax, client_log_sink, nullptr}, fmt, ap);
  va_end(ap);
}

// Bytes are judged one at a time; UTF-8 sequences other than C1 controls pass unchanged.
std::string log_clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // C1 controls U+0080..U+009F are encoded in UTF-8 as 0xC2 followed by 0x80..0x9F.
    bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c1) {  // a C1 control in UTF-8
      // The escape shows the second byte, which equals the code point: C2 85 becomes \x85.
      unsigned char d = static_cast<unsigned char>(text[++i]);
      out += "\\x";
      out += kHex[d >> 4];
      out += kHex[d & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

uint64_t vclock_us() { return tesk_now_us(); }

std::string client_log_path() {
  // Derived from the state folder rather than g_log_path, so it answers before the first line is
  // written.
  std::string dir = state_folder();
  return dir.empty() ? std::string() : dir + "/client.log";
}

void client_log_reset_for_tests() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  if (g_log_fd >= 0) ::close(g_log_fd);
  g_log_fd = -1;
  g_log_tried = false;
  g_log_size = 0;
  g_log_path.clear();
}
