// Sealed video datagrams for the receive benchmarks.
#include "bench/support/batches.h"

namespace zz_bench {

void seal_video_batch(tesk_host *host, uint32_t session, size_t count, size_t datagram,
                      std::vector<std::vector<uint8_t>> &batch) {
  // The plain packet is datagram less TESK_SEAL_OVERHEAD bytes of 0x5A filler, with only its three
  // header bytes set.
  std::vector<uint8_t> plain(datagram - TESK_SEAL_OVERHEAD, 0x5A);
  plain[0] = TESK_MAGIC;
  plain[1] = TESK_VERSION_PLAIN;
  plain[2] = TESK_PKT_VIDEO_SHARD;
  batch.resize(count);
  for (auto &d : batch) {
    d.resize(datagram);
    // The buffer is grown to datagram bytes for the seal to write into, then cut to the returned
    // length.
    d.resize(tesk_host_seal(host, session, plain.data(), plain.size(), d.data(), d.size(), nullptr));
  }
}

}  // namespace zz_bench
