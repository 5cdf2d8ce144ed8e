// Files that must never be seen half-written or read through a link: atomic
// private writes, capped reads of regular files, private folders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

enum class FileState {
  Absent,   // the name or a folder on its way does not exist
  Present,  // something (of any type) is there
  Error,    // it cannot be told
};
// Looks at the name itself, never through a final symbolic link.
FileState file_state(const std::string &path);

// Creates one folder with mode 0700 whatever the umask. True when it was made,
// and when anything already holds the name: the caller checks what is there.
bool make_dir_0700(const std::string &path);

// Creates every missing folder of an absolute path with mode 0700 whatever the
// umask. Existing folders are left as they are. True when the whole path is a folder.
bool make_private_dirs(const std::string &path);

// Writes data to "<path>.tmp-<32 hex digits>" (created new, never through a
// link, mode 0600 whatever the umask), flushes it, renames it over path and
// flushes the folder. On any failure the temporary file is removed and path is
// untouched.
bool write_file_atomic(const std::string &path, const void *data, size_t size);

// Reads a whole regular file of at most max_size bytes, refusing links and
// anything that is not a regular file. out is replaced only on success; its
// storage is reserved once so no partial copy of the contents is left behind.
bool read_file_capped(const std::string &path, size_t max_size, std::vector<uint8_t> *out);

// rename(2) followed by a flush of the target's folder.
bool rename_replace(const std::string &from, const std::string &to);

// Names a damaged file may be kept under: X.bad, then X.bad.1 ... X.bad.9.
inline constexpr int kBadCopies = 10;

// Where keep_aside_as_bad put a damaged file.
struct KeptAside {
  bool moved = false;   // the file now lies under copy
  std::string copy;     // the path it was moved to
  std::string dropped;  // the oldest copy, deleted to make room; empty when none was
};

// Moves a damaged file aside without ever replacing an earlier copy: to X.bad,
// or when copies exist, to the name after the newest of them. With X.bad.9
// taken the oldest copy is deleted and the rest move down one name each, so
// the names stay in order, oldest first. On failure the file stays where it is.
KeptAside keep_aside_as_bad(const std::string &path);

// For a log line: "kept as NAME", with the deleted oldest copy named after it,
// or "could not be moved aside".
std::string kept_aside_text(const KeptAside &kept);

// The folder part of a path ("/" for a file in the root).
std::string parent_dir(const std::string &path);

// Flushes a folder's entries to disk.
bool sync_dir(const std::string &dir);

}  // namespace platform
