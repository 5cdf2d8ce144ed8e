/*
 * Keeps a nonzero 32-bit host id as a decimal line. At machine scope it lives in the keystore's
 * host file; otherwise it is the host_id file under the app data folder. A malformed or unsaved
 * machine id throws. The per-user id is replaced when unreadable or malformed, and is only logged
 * when it cannot be saved.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "platform/private_file.h"
#include "system/folders.h"
#include "system/keystore.h"
#include "system/log/hostlog.h"
#include "system/sysinfo.h"
#include "system/text.h"

namespace sysinfo {
namespace {

constexpr size_t kMaxUserRead = 255;

// Zero is excluded because parse_host_id returns 0 for malformed text, so a stored 0 could never
// be read back.
uint32_t new_id() {
  uint32_t id;
  do id = random_u32();
  while (id == 0);
  return id;
}

// At most kMaxUserRead bytes of a regular file, never through a link.
bool read_head(const std::string &path, std::string *out) {
  // O_NONBLOCK keeps a FIFO from blocking the open; fstat then refuses it, leaving n at -1.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  char buf[kMaxUserRead];
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    while ((n = read(fd, buf, sizeof buf)) < 0 && errno == EINTR) {
    }
  }
  close(fd);
  if (n < 0) return false;
  out->assign(buf, size_t(n));
  return true;
}

uint32_t machine_host_id() {
  std::string text;
  // An unreadable file has already stopped the store (and thrown) in there.
  if (keystore::readHostFile(u"host_id", &text)) {
    uint32_t id = parse_host_id(text, false);
    if (id != 0) return id;
    keystore::failHostStore("machine host id malformed");
    throw std::runtime_error("machine host id malformed");
  }
  uint32_t id = new_id();
  std::string digits = std::to_string(id) + "\n";
  if (!keystore::writeHostFile(u"host_id", digits.data(), digits.size()))
    throw std::runtime_error("machine host id persistence failed");
  return id;
}

uint32_t user_host_id() {
  const std::string dir = to_utf8(app_data_dir());
  const std::string path = dir.empty() ? std::string() : dir + "/host_id";
  std::string text;
  if (!path.empty() && read_head(path, &text)) {
    uint32_t id = parse_host_id(text, true);
    if (id != 0) return id;
  }
  uint32_t id = new_id();
  std::string digits = std::to_string(id) + "\n";
  // A failed save still returns the new id.
  if (path.empty() || !platform::write_file_atomic(path, digits.data(), digits.size()))
    hlog("warning: could not persist the host id");
  return id;
}

}  // namespace

uint32_t parse_host_id(const std::string &text, bool per_user) {
  size_t i = 0;
  uint64_t value = 0;
  // The check after each digit keeps value at most 2^32 - 1 before the next multiply, so it never
  // overflows; "4294967296" gives 0.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + uint64_t(text[i] - '0');
    if (value > 0xFFFFFFFFu) return 0;
  }
  if (i == 0) return 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    // Only line endings, and spaces in the per-user file, may follow the digits: "42\r\n" gives
    // 42.
    if (c != '\n' && c != '\r' && !(per_user && c == ' ')) return 0;
  }
  return uint32_t(value);
}

uint32_t load_or_create_host_id() {
  return keystore::hostStoreScope() == keystore::HostStoreScope::Machine ? machine_host_id() : user_host_id();
}

}  // namespace sysinfo
