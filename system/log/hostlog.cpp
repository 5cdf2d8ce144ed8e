/*
 * Writes host.log: log_open fixes the path and opens the file under g_lock, and hlog and hsay
 * format through log_vprintf into host_sink, which writes one timestamped CRLF line and may echo
 * it to standard output. When the key store is in machine scope an existing file must pass
 * platform::private_path, a new one is created 0600, and a protection or open failure latches the
 * store through failHostStore. The file moves to host.log.1 after the write that takes it past the
 * bound and is reopened under the same checks. Lines before log_open go nowhere; after log_close
 * they are only echoed.
 */
#include "system/log/hostlog.h"

#include "platform/owner_mode.h"
#include "platform/private_file.h"
#include "platform/user_folders.h"
#include "system/keystore.h"
#include "system/log/log_printf.h"
#include "system/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

constexpr int64_t kRotateAbove = 0x9FFFFF;  // moved aside once it reaches 10 MiB
constexpr size_t kMessageCap = 2048;
// Room for a full 2047-byte message plus the 26-character timestamp prefix and CRLF.
constexpr size_t kLineCap = 2400;
static_assert(kMessageCap <= kLogTextCap, "the front end would cut host.log texts shorter");

std::mutex g_lock;
std::string g_path;  // native path; empty before log_open
int g_file = -1;
int64_t g_size = 0;
// Console echo, set by the latest log_open.
bool g_echo = false;

void open_file_locked() {
  const bool machine = keystore::hostStoreScope() == keystore::HostStoreScope::Machine;
  mode_t mode = 0644;
  if (machine) {
    platform::FileState state = platform::file_state(g_path);
    // An existing file that fails the protection check is never opened or written; a missing one
    // is created 0600.
    if (state != platform::FileState::Absent && !platform::private_path(g_path, 0)) {
      keystore::failHostStore("machine log protection invalid");
      return;
    }
    mode = 0600;
  }
  g_file = ::open(g_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (g_file < 0) {
    if (machine) keystore::failHostStore("machine log open failed");
    g_size = 0;
    return;
  }
  struct stat st{};
  // The existing size counts toward rotation, so a reopened file resumes its count.
  g_size = (::fstat(g_file, &st) == 0) ? int64_t(st.st_size) : 0;
}

void close_locked() {
  if (g_file >= 0) ::close(g_file);
  g_file = -1;
}

void write_locked(const char *message, bool timed) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm t{};
  localtime_r(&now.tv_sec, &t);
  const unsigned ms = unsigned(now.tv_nsec / 1000000);
  char line[kLineCap];
  // One timestamp serves both the file line and the echo.
  int n = std::snprintf(line, sizeof line, "[%04u-%02u-%02u %02u:%02u:%02u.%03u] %s\r\n", unsigned(t.tm_year + 1900),
                        unsigned(t.tm_mon + 1), unsigned(t.tm_mday), unsigned(t.tm_hour), unsigned(t.tm_min),
                        unsigned(t.tm_sec), ms, message);
  if (n < 0) return;
  if (g_echo) {
    if (timed) {
      std::printf("[%02u:%02u:%02u.%03u] %s\n", unsigned(t.tm_hour), unsigned(t.tm_min), unsigned(t.tm_sec), ms,
                  message);
    } else {
      std::printf("%s\n", message);
    }
    std::fflush(stdout);
  }
  if (g_file < 0) return;
  // A cut line loses its CRLF; only bytes the write accepted count toward the size.
  size_t len = size_t(n) < sizeof line ? size_t(n) : sizeof line - 1;
  ssize_t w = ::write(g_file, line, len);
  if (w > 0) g_size += w;
  // Rotation follows the write, so the line that passes the bound stays in the old file;
  // open_file_locked rechecks protection on the new one.
  if (g_size > kRotateAbove) {
    close_locked();
    platform::rename_replace(g_path, g_path + ".1");  // a failed move reopens the same file
    open_file_locked();
  }
}

// host.log lines carry no tag; the context says whether the console echo is timed.
void host_sink(void *timed, const char *, const char *message) {
  std::lock_guard<std::mutex> lock(g_lock);
  // timed points at log_vwrite's local flag, which stays valid because log_vprintf calls the sink
  // before returning.
  write_locked(message, *static_cast<const bool *>(timed));
}

void log_vwrite(bool timed, const char *format, va_list args) {
  // A text that cannot be formatted still leaves its (empty) timed line.
  if (!log_vprintf({nullptr, kMessageCap, host_sink, &timed}, format, args)) host_sink(&timed, nullptr, "");
}

}  // namespace

void log_open(bool console) {
  const std::string state = platform::state_home();
  // Any earlier file is closed and the path cleared, so log_file_path reports nothing.
  if (state.empty()) {
    // No folder for the file: lines are only echoed.
    std::lock_guard<std::mutex> lock(g_lock);
    close_locked();
    g_path.clear();
    g_echo = console;
    return;
  }
  const std::string folder = state + "/" + platform::kAppFolderName;
  platform::make_private_dirs(folder);
  log_open(console, to_wide(folder));
}

void log_open(bool console, const std::u16string &folder) {
  std::lock_guard<std::mutex> lock(g_lock);
  close_locked();  // a second open starts over on the new path
  g_echo = console;
  g_path = folder.empty() ? std::string() : to_utf8(folder) + "/host.log";
  if (!g_path.empty()) open_file_locked();
  char header[128];
  std::snprintf(header, sizeof header, "---- ZaviZuviru (Linux) started (pid %lu, %s) ----",
                static_cast<unsigned long>(::getpid()), console ? "console" : "tray");
  // The header is written even without a file, so the echo shows it too.
  write_locked(header, true);
}

void hlog(const char *format, ...) {
  va_list args;
  va_start(args, format);
  log_vwrite(true, format, args);
  va_end(args);
}

void hsay(const char *format, ...) {
  va_list args;
  va_start(args, format);
  log_vwrite(false, format, args);
  va_end(args);
}

void log_close() {
  std::lock_guard<std::mutex> lock(g_lock);
  // g_path is kept, so log_file_path still names the file and later lines are only echoed.
  close_locked();
}

std::u16string log_file_path() {
  std::lock_guard<std::mutex> lock(g_lock);
  return to_wide(g_path);
}
