// The system random source, and the source tests put in its place.
#include "tesk/base.h"
#include "core/base/random.h"

#include <atomic>
#include <cerrno>
#include <sys/random.h>

namespace {
std::atomic<const tesk_random_source *> g_random_source{nullptr};

// One request to the kernel source, looping on short reads and EINTR.
int system_fill(void *buf, size_t len) {
  auto *p = static_cast<unsigned char *>(buf);
  while (len > 0) {
    ssize_t got = getrandom(p, len, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += got;
    len -= size_t(got);
  }
  return 0;
}
}  // namespace

int tesk_random_bytes(void *buf, size_t len) {
  constexpr size_t kPiece = 268435456;  // at most 256 MiB per request
  auto *p = static_cast<unsigned char *>(buf);
  while (len > 0) {
    size_t n = len < kPiece ? len : kPiece;
    const tesk_random_source *s = g_random_source.load(std::memory_order_acquire);
    int rc = s ? s->fill(s->user, p, n) : system_fill(p, n);
    if (rc != 0) return TESK_ERR_RANDOM;
    p += n;
    len -= n;
  }
  return 0;
}

void tesk_set_random_source(const tesk_random_source *source) {
  g_random_source.store(source, std::memory_order_release);
}

uint32_t random_u32(bool *ok) {
  uint8_t b[4];
  const bool drawn = tesk_random_bytes(b, sizeof b) == 0;
  if (ok) *ok = drawn;
  if (!drawn) return 0;
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
