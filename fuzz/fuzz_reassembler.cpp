// Shards reach the reassembler from the network: any bytes, any order. The
// input either is a list of raw packets, or drives delivery of two real frames'
// shards (in order, dropped, repeated, reordered, with header bytes flipped). A frame
// handed out without any flipped byte must equal the frame that was sent.
#include <tesk.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"

namespace {

using zz_fuzz::Input;

// The smallest largest-datagram a viewer announces, less the 24-byte seal.
constexpr size_t kSmallestPacket = 512 - 24;

void drain(tesk_reassembler *r, const std::vector<std::vector<uint8_t>> *frames, bool clean) {
  tesk_frame f;
  uint32_t lost;
  while (tesk_reassembler_pop(r, &f, &lost) == 1) {
    if (f.size && !f.data) abort();
    if (clean && frames && f.frame_number < frames->size()) {
      const auto &want = (*frames)[f.frame_number];
      if (f.size != want.size() || memcmp(f.data, want.data(), want.size()) != 0) abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in{data, size};
  tesk_reassembler *r = tesk_reassembler_create(1 + in.u16() * 4u);
  if (in.byte() & 1) {
    // Raw packets, each prefixed by its length.
    while (in.n) {
      size_t len = in.u16() % 1500;
      if (len > in.n) len = in.n;
      std::vector<uint8_t> pkt(in.p, in.p + len);
      in.p += len, in.n -= len;
      tesk_reassembler_push(r, pkt.data(), pkt.size());
      drain(r, nullptr, false);
    }
  } else {
    // From the smallest datagram a viewer announces (less the seal) to the
    // largest: the reassembler refuses shards cut finer than that.
    size_t max_packet = kSmallestPacket + in.byte() * (TESK_SHARD_MAX_PACKET - kSmallestPacket) / 255;
    tesk_packetizer *pz = tesk_packetizer_create(max_packet, in.byte() % 60, in.byte() % 3);
    std::vector<std::vector<uint8_t>> frames(2);
    std::vector<std::vector<uint8_t>> packets;
    for (uint32_t n = 0; n < 2; ++n) {
      // Up to 64 KiB, smaller sizes as likely as larger ones: one shard to a few blocks.
      frames[n].resize(1 + (in.u16() >> (in.byte() % 12)));
      for (size_t i = 0; i < frames[n].size(); ++i) frames[n][i] = uint8_t(i * 31 + n);
      tesk_frame_meta meta{n, uint8_t(n), 100u + n, 7};
      tesk_packetizer_send_frame(
          pz, 1, &meta, frames[n].data(), frames[n].size(),
          [](void *u, const uint8_t *pkt, size_t len) {
            static_cast<std::vector<std::vector<uint8_t>> *>(u)->emplace_back(pkt, pkt + len);
          },
          &packets);
    }
    tesk_packetizer_destroy(pz);
    bool clean = true;
    size_t next = 0;
    while (in.n && !packets.empty()) {
      uint8_t op = in.byte();
      // The next packet in sending order (skipping one now and then, a loss
      // for the erasure code to rebuild), or any packet.
      size_t pick;
      if (op & 2) {
        if (op & 4) ++next;
        pick = next++ % packets.size();
      } else {
        pick = in.u16() % packets.size();
      }
      std::vector<uint8_t> pkt = packets[pick];
      if (op & 1) {  // flip a header byte
        pkt[in.byte() % 42] ^= uint8_t(1 + in.byte());
        clean = false;
      }
      tesk_reassembler_push(r, pkt.data(), pkt.size());
      drain(r, &frames, clean);
    }
  }
  tesk_reassembler_stats stats;
  tesk_reassembler_get_stats(r, &stats);
  tesk_reassembler_destroy(r);
  return 0;
}
