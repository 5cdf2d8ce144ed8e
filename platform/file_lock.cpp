// Mutex plus flock on a companion lock file.
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {
constexpr mode_t kLockMode = 0600;
}

FileUpdateLock::FileUpdateLock(std::mutex &mutex, const std::string &path) : guard_(mutex) {
  // The lock file is never removed: removing it would let two processes lock
  // two different files.
  const std::string lock_path = path + ".lock";
  fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockMode);
  if (fd_ < 0) return;
  struct stat st{};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    close_fd();
    return;
  }
  if ((st.st_mode & 07777) != kLockMode) ::fchmod(fd_, kLockMode);
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close_fd();
      return;
    }
  }
}

FileUpdateLock::~FileUpdateLock() { close_fd(); }

void FileUpdateLock::close_fd() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
  fd_ = -1;
}

}  // namespace platform
