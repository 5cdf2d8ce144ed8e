// Shards reach the reassembler from the network: any bytes, any order. The
// input either is a list of raw packets, or drives delivery of two real frames'
// shards (dropped, repeated, reordered, with header bytes flipped). A frame
// handed out without any flipped byte must equal the frame that was sent.
#include <tesk.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"

namespace {

using zz_fuzz::Input;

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
      size_t len = in.byte() % 120;
      if (len > in.n) len = in.n;
      std::vector<uint8_t> pkt(in.p, in.p + len);
      in.p += len, in.n -= len;
      tesk_reassembler_push(r, pkt.data(), pkt.size());
      drain(r, nullptr, false);
    }
  } else {
    size_t max_packet = 43 + in.byte() % 100;
    tesk_packetizer *pz = tesk_packetizer_create(max_packet, in.byte() % 60, in.byte() % 3);
    std::vector<std::vector<uint8_t>> frames(2);
    std::vector<std::vector<uint8_t>> packets;
    for (uint32_t n = 0; n < 2; ++n) {
      frames[n].resize(1 + in.u16() % 3000);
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
    while (in.n && !packets.empty()) {
      uint8_t op = in.byte();
      std::vector<uint8_t> pkt = packets[in.u16() % packets.size()];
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
