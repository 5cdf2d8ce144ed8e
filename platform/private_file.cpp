#include "platform/private_file.h"

#include <tesk/base.h>
#include <tesk/keys.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

bool write_all(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Sets a folder's mode through a descriptor, so a link swapped in after the
// mkdir is not followed.
bool chmod_dir_nofollow(const std::string &path, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

FileState file_state(const std::string &path) {
  if (path.empty()) return FileState::Error;
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return FileState::Present;
  return (errno == ENOENT || errno == ENOTDIR) ? FileState::Absent : FileState::Error;
}

std::string parent_dir(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool sync_dir(const std::string &dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool make_dir_0700(const std::string &path) {
  // mkdir applies the umask; the folder must be 0700 all the same.
  if (::mkdir(path.c_str(), kDirMode) == 0) return chmod_dir_nofollow(path, kDirMode);
  return errno == EEXIST;
}

bool make_private_dirs(const std::string &path) {
  if (path.empty() || path[0] != '/') return false;
  size_t pos = 1;
  while (true) {
    size_t slash = path.find('/', pos);
    std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && prefix.back() != '/' && !make_dir_0700(prefix)) return false;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool write_file_atomic(const std::string &path, const void *data, size_t size) {
  if (path.empty() || path.back() == '/') return false;
  uint8_t salt[16];
  if (tesk_random_bytes(salt, sizeof salt) != 0) return false;
  char hex[33];
  tesk_hex_encode(hex, salt, sizeof salt);
  const std::string tmp = path + ".tmp-" + hex;

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, kFileMode) == 0;
  if (ok && size > 0) ok = write_all(fd, static_cast<const uint8_t *>(data), size);
  if (ok) ok = ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  // The data is in place; a failed folder flush only weakens durability.
  sync_dir(parent_dir(path));
  return true;
}

bool read_file_capped(const std::string &path, size_t max_size, std::vector<uint8_t> *out) {
  if (out == nullptr || path.empty()) return false;
  // O_NONBLOCK keeps a FIFO planted under the name from blocking the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
            uint64_t(st.st_size) <= uint64_t(max_size);
  std::vector<uint8_t> buf;
  if (ok) {
    const size_t size = size_t(st.st_size);
    buf.resize(size);
    size_t got = 0;
    while (ok && got < size) {
      ssize_t r = ::read(fd, buf.data() + got, size - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) ok = false;
      else got += size_t(r);
    }
    // A file that grew after the size was taken is not the file that was measured.
    uint8_t extra;
    if (ok && ::read(fd, &extra, 1) != 0) ok = false;
  }
  ::close(fd);
  if (!ok) {
    tesk_secure_wipe(buf.data(), buf.size());
    return false;
  }
  if (!out->empty()) tesk_secure_wipe(out->data(), out->size());
  out->swap(buf);
  return true;
}

bool rename_replace(const std::string &from, const std::string &to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return false;
  sync_dir(parent_dir(to));
  return true;
}

}  // namespace platform
