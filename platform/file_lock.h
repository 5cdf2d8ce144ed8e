// A lock for one read-modify-write of a file: a process-wide mutex plus an
// advisory lock on a companion "<path>.lock" file shared with other processes.
#pragma once

#include <mutex>
#include <string>

namespace platform {

class FileUpdateLock {
 public:
  // Takes mutex, then an exclusive flock on "<path>.lock" (created 0600, never
  // through a link, never removed). held() tells whether both were taken.
  FileUpdateLock(std::mutex &mutex, const std::string &path);
  ~FileUpdateLock();
  FileUpdateLock(const FileUpdateLock &) = delete;
  FileUpdateLock &operator=(const FileUpdateLock &) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  void close_fd();
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

}  // namespace platform
