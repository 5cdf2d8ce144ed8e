// Field tables, kernel choice, and the Cauchy encoder and Gauss-Jordan decoder.
#include "tesk/fec.h"

#include <cstring>
#include <mutex>

#include "core/fec/field.h"

namespace tesk_fec {

// Filled once by build_tables and read without locks afterwards.
Tables g_tables;

namespace {

constexpr int kMaxData = 64;
constexpr int kMaxShards = 255;

std::once_flag fec_once;
Kernel g_kernel;
int g_kernel_id;

// Builds exp and log from powers of 2, reduced by 0x11d whenever a shift reaches bit 8. This
// covers all 255 nonzero bytes.
void build_tables() {
  Tables &t = g_tables;
  unsigned e = 1;
  for (int i = 0; i < 255; ++i) {
    t.exp[i] = uint8_t(e);
    t.log[e] = uint8_t(i);
    e <<= 1;
    if (e & 0x100) e ^= 0x11d;
  }
  // The copy to 512 entries lets exp[log a + log b], which is at most 508, skip a modulo.
  for (int i = 0; i <= 256; ++i) t.exp[255 + i] = t.exp[i];
  t.log[0] = 0;
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b)
      t.mul[a * 256 + b] = (a == 0 || b == 0) ? 0 : t.exp[t.log[a] + t.log[b]];
  // Multiplication by c is linear over XOR, so c*x = nib_lo[c][x & 15] ^ nib_hi[c][x >> 4]. The
  // SSSE3 kernel relies on this.
  for (int c = 0; c < 256; ++c)
    for (int x = 0; x < 16; ++x) {
      t.nib_lo[c][x] = t.mul[c * 256 + x];
      t.nib_hi[c][x] = t.mul[c * 256 + (x << 4)];
    }
  // The default kernel is chosen once here, under call_once.
  if (cpu_has_ssse3()) {
    g_kernel = {ssse3_mul_region, ssse3_mul_add_region};
    g_kernel_id = TESK_FEC_KERNEL_SSSE3;
  } else {
    g_kernel = {table_mul_region, table_mul_add_region};
    g_kernel_id = TESK_FEC_KERNEL_TABLE;
  }
}

// Resolves a kernel id to its functions; false when it cannot run here.
bool pick_kernel(int id, Kernel *out) {
  // Ensures the tables and g_kernel_id exist. AUTO resolves to the kernel chosen at init, and
  // SSSE3 is checked against the CPU again.
  tesk_fec_init();
  if (id == TESK_FEC_KERNEL_AUTO) id = g_kernel_id;
  if (id == TESK_FEC_KERNEL_TABLE) {
    *out = {table_mul_region, table_mul_add_region};
    return true;
  }
  if (id == TESK_FEC_KERNEL_SSSE3 && cpu_has_ssse3()) {
    *out = {ssse3_mul_region, ssse3_mul_add_region};
    return true;
  }
  return false;
}

// Repair i is the sum over j of cauchy(k+i, j) times data[j]. The first term is written with
// mul_region, so repair buffers need no zeroing. k+m is at most 255, so a^j is never 0. With m = 0
// nothing is written and repair may be null.
int encode(const Kernel &kn, int k, int m, size_t len, const uint8_t *const *data, uint8_t *const *repair) {
  if (k < 1 || k > kMaxData || m < 0 || k + m > kMaxShards || len == 0 || !data) return -1;
  if (m > 0 && !repair) return -1;
  for (int j = 0; j < k; ++j)
    if (!data[j]) return -1;
  for (int i = 0; i < m; ++i)
    if (!repair[i]) return -1;
  for (int i = 0; i < m; ++i) {
    const int a = k + i;
    kn.mul_region(cauchy(a, 0), repair[i], data[0], len);
    for (int j = 1; j < k; ++j) kn.mul_add_region(cauchy(a, j), repair[i], data[j], len);
  }
  return 0;
}

// Inverts the e x e matrix a in place into inv; false when it is singular.
bool invert(uint8_t a[kMaxData][kMaxData], uint8_t inv_out[kMaxData][kMaxData], int e) {
  for (int r = 0; r < e; ++r)
    for (int c = 0; c < e; ++c) inv_out[r][c] = r == c ? 1 : 0;
  for (int p = 0; p < e; ++p) {
    int pivot = p;
    while (pivot < e && a[pivot][p] == 0) ++pivot;
    if (pivot == e) return false;
    if (pivot != p) {
      for (int c = 0; c < e; ++c) {
        std::swap(a[p][c], a[pivot][c]);
        std::swap(inv_out[p][c], inv_out[pivot][c]);
      }
    }
    const uint8_t scale = inv(a[p][p]);
    for (int c = 0; c < e; ++c) {
      a[p][c] = mul(a[p][c], scale);
      inv_out[p][c] = mul(inv_out[p][c], scale);
    }
    for (int r = 0; r < e; ++r) {
      const uint8_t f = a[r][p];
      if (r == p || f == 0) continue;
      for (int c = 0; c < e; ++c) {
        a[r][c] ^= mul(f, a[p][c]);
        inv_out[r][c] ^= mul(f, inv_out[p][c]);
      }
    }
  }
  return true;
}

// With nothing missing it returns 0 and touches no buffer. Each missing data shard needs a
// writable buffer, whose old contents are overwritten.
int decode(const Kernel &kn, int k, int m, size_t len, uint8_t *const *shards, const uint8_t *present) {
  if (k < 1 || k > kMaxData || m < 0 || k + m > kMaxShards || len == 0 || !shards || !present) return -1;
  int missing[kMaxData];
  int e = 0;
  for (int j = 0; j < k; ++j)
    if (!present[j]) missing[e++] = j;
  if (e == 0) return 0;
  int used[kMaxData];
  int taken = 0;
  // Uses the lowest-numbered present repair shards. With k=4, m=3, data 1 and 3 missing and repair
  // 0 absent, used is {1, 2}.
  for (int r = 0; r < m && taken < e; ++r)
    if (present[k + r]) used[taken++] = r;
  if (taken < e) return -1;
  for (int v = 0; v < e; ++v)
    if (!shards[missing[v]] || !shards[k + used[v]]) return -1;
  for (int t = 0; t < k; ++t)
    if (present[t] && !shards[t]) return -1;

  uint8_t a[kMaxData][kMaxData];
  uint8_t ainv[kMaxData][kMaxData];
  for (int u = 0; u < e; ++u)
    for (int v = 0; v < e; ++v) a[u][v] = cauchy(k + used[u], missing[v]);
  if (!invert(a, ainv, e)) return -1;

  // Each repair shard equals the missing shards' terms XOR the present shards' terms. So missing v
  // = ainv times the repairs, XOR ainv times the present terms. The inner loop folds the second
  // part into one weight w per present shard.
  for (int v = 0; v < e; ++v) {
    uint8_t *out = shards[missing[v]];
    kn.mul_region(ainv[v][0], out, shards[k + used[0]], len);
    for (int u = 1; u < e; ++u) kn.mul_add_region(ainv[v][u], out, shards[k + used[u]], len);
    // Remove what the present data shards contributed to those repair shards.
    for (int t = 0; t < k; ++t) {
      if (!present[t]) continue;
      uint8_t w = 0;
      for (int u = 0; u < e; ++u) w ^= mul(ainv[v][u], cauchy(k + used[u], t));
      if (w) kn.mul_add_region(w, out, shards[t], len);
    }
  }
  return 0;
}

}  // namespace
}  // namespace tesk_fec

using namespace tesk_fec;

// Always returns 1, and call_once makes concurrent first calls build the tables only once.
int tesk_fec_init() {
  std::call_once(fec_once, build_tables);
  return 1;
}

int tesk_fec_encode(int k, int m, size_t len, const uint8_t *const *data, uint8_t *const *repair) {
  tesk_fec_init();
  return encode(g_kernel, k, m, len, data, repair);
}

int tesk_fec_decode(int k, int m, size_t len, uint8_t *const *shards, const uint8_t *present) {
  tesk_fec_init();
  return decode(g_kernel, k, m, len, shards, present);
}

// 0 for unknown ids, and for SSSE3 on a CPU without it.
int tesk_fec_kernel_available(int kernel) {
  Kernel unused;
  return pick_kernel(kernel, &unused) ? 1 : 0;
}

int tesk_fec_active_kernel() {
  tesk_fec_init();
  return g_kernel_id;
}

int tesk_fec_region(int kernel, uint8_t c, uint8_t *dst, const uint8_t *src, size_t len, int add) {
  Kernel kn;
  // A length of 0 is accepted with null pointers and writes nothing.
  if (!pick_kernel(kernel, &kn) || ((!dst || !src) && len)) return -1;
  if (len) (add ? kn.mul_add_region : kn.mul_region)(c, dst, src, len);
  return 0;
}

int tesk_fec_encode_with(int kernel, int k, int m, size_t len, const uint8_t *const *data,
                         uint8_t *const *repair) {
  Kernel kn;
  // An unusable kernel fails with -1 before the arguments are checked.
  if (!pick_kernel(kernel, &kn)) return -1;
  return encode(kn, k, m, len, data, repair);
}

int tesk_fec_decode_with(int kernel, int k, int m, size_t len, uint8_t *const *shards, const uint8_t *present) {
  Kernel kn;
  if (!pick_kernel(kernel, &kn)) return -1;
  return decode(kn, k, m, len, shards, present);
}
