// Clipboard chunks and acknowledgements come from the peer: any bytes. The
// input is a list of packets, each either raw or a chunk built from fuzzed
// fields with the engine's session, so that items start, grow and finish.
#include <tesk.h>

#include <cstdlib>
#include <vector>

#include "fuzz_input.h"

namespace {

using zz_fuzz::Input;

tesk_clip *g_clip = nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!g_clip) {
    tesk_clip_config cfg{};
    cfg.send = [](void *, const uint8_t *pkt, size_t len) {
      if (!pkt || len > 1472) abort();
    };
    cfg.deliver = [](void *, uint32_t, uint8_t, uint8_t *d, size_t) { tesk_clip_free(d); };
    g_clip = tesk_clip_create(&cfg);
  }
  Input in{data, size};
  // A fresh session for every input: whatever the last one left is dropped.
  static uint32_t session = 0;
  session = session % 1000 + 1;
  tesk_clip_set_session(g_clip, session, 20 + in.byte() * 6);
  while (in.n) {
    uint8_t op = in.byte();
    std::vector<uint8_t> pkt;
    if (op & 1) {
      size_t len = in.byte();
      if (len > in.n) len = in.n;
      pkt.assign(in.p, in.p + len);
      in.p += len, in.n -= len;
    } else {
      tesk_clip_chunk c{in.byte() % 4u, uint8_t(in.byte() % 4), 1 + in.u32() % 70000, 0};
      c.offset = in.u32() % (c.total + 1);
      size_t len = in.byte() * 4;
      if (len > c.total - c.offset) len = c.total - c.offset;
      std::vector<uint8_t> body(len, op);
      pkt.resize(21 + len);
      tesk_header hdr{TESK_PKT_CLIPBOARD, 0, session};
      tesk_encode_clipboard(pkt.data(), pkt.size(), &hdr, &c, body.data(), len);
    }
    tesk_clip_receive(g_clip, pkt.data(), pkt.size());
  }
  return 0;
}
