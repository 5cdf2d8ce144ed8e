#include "platform/private_file.h"

#include <tesk/base.h>
#include <tesk/keys.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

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

namespace {

std::string bad_name(const std::string &path, int slot) {
  return slot == 0 ? path + ".bad" : path + ".bad." + std::to_string(slot);
}

std::string base_name(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// rename(2) that fails rather than replace an existing target.
bool rename_no_replace(const std::string &from, const std::string &to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link cannot replace either.
  if (::link(from.c_str(), to.c_str()) == 0) return ::unlink(from.c_str()) == 0;
  if (errno == EEXIST) return false;
  // Nor hard links: a look first leaves only a short race.
  if (file_state(to) != FileState::Absent) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

KeptAside keep_aside_as_bad(const std::string &path) {
  KeptAside kept;
  std::vector<int> taken;  // slots in use, oldest first
  for (int slot = 0; slot < kBadCopies; ++slot) {
    if (file_state(bad_name(path, slot)) != FileState::Absent) taken.push_back(slot);
  }
  int next = taken.empty() ? 0 : taken.back() + 1;
  if (next == kBadCopies) {
    kept.dropped = bad_name(path, taken.front());
    if (::unlink(kept.dropped.c_str()) != 0 && errno != ENOENT) {
      kept.dropped.clear();
      return kept;
    }
    next = 0;
    for (size_t i = 1; i < taken.size(); ++i, ++next) {
      if (taken[i] != next && !rename_no_replace(bad_name(path, taken[i]), bad_name(path, next))) return kept;
    }
  }
  // Another process may take a name first: the next free one serves.
  for (; next < kBadCopies; ++next) {
    if (rename_no_replace(path, bad_name(path, next))) {
      kept.moved = true;
      kept.copy = bad_name(path, next);
      sync_dir(parent_dir(path));
      return kept;
    }
    if (errno != EEXIST) break;
  }
  return kept;
}

std::string kept_aside_text(const KeptAside &kept) {
  std::string text = kept.moved ? "kept as " + base_name(kept.copy) : "could not be moved aside";
  if (!kept.dropped.empty()) text += ", the oldest copy " + base_name(kept.dropped) + " deleted to make room";
  return text;
}

}  // namespace platform
