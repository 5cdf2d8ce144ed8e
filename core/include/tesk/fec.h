// Systematic Reed-Solomon erasure code over GF(2^8) (polynomial 0x11d) with a
// Cauchy matrix: repair shard k + i = sum over j of data[j] / ((k + i) xor j).
// Any k of the k + m shards of a block give back the k data shards.
#pragma once

#include <cstddef>
#include <cstdint>

// Builds the field tables and picks the region kernel once; the calls below do
// it themselves. Returns 1 once the tables are ready.
int tesk_fec_init();

// Writes the m repair shards of the k data shards, each len bytes.
// 0, or -1 when k is outside 1..64, m < 0, k + m >= 256, len is 0, data is
// missing, or m > 0 and repair is missing. m = 0 writes nothing.
int tesk_fec_encode(int k, int m, size_t len, const uint8_t *const *data, uint8_t *const *repair);

// shards[0..k-1] are the data shards, shards[k..k+m-1] the repair shards;
// present[i] != 0 marks the ones received. Rebuilds the missing data shards in
// their buffers (which the caller provides) and never writes the present ones.
// 0 when all data is present or rebuilt; -1 for k outside 1..64, m < 0,
// k + m > 255, len 0, a missing array, or fewer repair shards present than
// data shards missing. The lowest-numbered present repair shards are used.
[[nodiscard]] int tesk_fec_decode(int k, int m, size_t len, uint8_t *const *shards, const uint8_t *present);

// Region kernels, selectable for tests and benchmarks. The calls above use the
// one chosen at initialisation: SSSE3 when the processor has it, else the table.
enum : int {
  TESK_FEC_KERNEL_AUTO = 0,
  TESK_FEC_KERNEL_TABLE = 1,
  TESK_FEC_KERNEL_SSSE3 = 2,
};

// 1 when the kernel can run on this processor, else 0.
int tesk_fec_kernel_available(int kernel);

// The kernel that TESK_FEC_KERNEL_AUTO stands for on this processor.
int tesk_fec_active_kernel();

// dst = c * src (add = 0) or dst ^= c * src (add != 0) over len bytes with the
// given kernel. 0, or -1 for an unavailable kernel or missing buffers.
int tesk_fec_region(int kernel, uint8_t c, uint8_t *dst, const uint8_t *src, size_t len, int add);

// tesk_fec_encode and tesk_fec_decode with the given kernel; -1 also for an
// unavailable kernel.
int tesk_fec_encode_with(int kernel, int k, int m, size_t len, const uint8_t *const *data,
                         uint8_t *const *repair);
[[nodiscard]] int tesk_fec_decode_with(int kernel, int k, int m, size_t len, uint8_t *const *shards,
                         const uint8_t *present);
