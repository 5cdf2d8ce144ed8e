// The playout jitter buffer with its real Opus decoder: packets of fuzzed
// bytes, sequence numbers, arrival and capture times go in; the device reads
// at fuzzed sizes, rates and latencies. Every sample that comes out is a
// finite number.
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "media/audio/opus_decoder.h"
#include "media/audio/playout.h"

using namespace audio_playout;

namespace {

constexpr int kMaxRenderFrames = 4096;  // frames of one device read
constexpr int kRates[] = {0, 8000, 44100, 48000, 96000, 192000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A fresh decoder per input: its state is part of what is fuzzed.
  OpusDecoder decoder;
  if (!decoder.open(nullptr, nullptr)) abort();
  auto playout = std::make_unique<Playout>(&decoder);
  zz_fuzz::Input in{data, size};
  uint64_t now = 1000000;
  uint32_t seq = in.u32();
  std::vector<float> out(size_t(kMaxRenderFrames) * 2);
  while (in.n) {
    const uint8_t op = in.byte();
    if (op & 1) {
      const uint8_t step = in.byte();
      seq += step < 0xF0 ? 1 : in.u32();  // mostly the next packet, now and then a jump
      now += in.u16();
      const int64_t capture = (op & 2) ? int64_t(in.u64()) : int64_t(now) - in.u16();
      size_t len = 0;
      const uint8_t *p = in.take((op & 4) ? in.u16() % (kMaxPayload + 2) : in.byte(), &len);
      playout->submit(p, len, seq, now, capture);
    } else {
      const int frames = 1 + in.u16() % kMaxRenderFrames;
      const int rate = kRates[in.byte() % std::size(kRates)];
      now += in.u16();
      const double latency = (op & 2) ? double(int32_t(in.u32())) : double(in.u16());
      playout->render(out.data(), frames, rate, now, latency);
      for (int i = 0; i < frames * 2; ++i)
        if (!std::isfinite(out[i])) abort();
      if (op & 4) playout->take_health();
    }
  }
  if (!std::isfinite(playout->buffered_ms())) abort();
  return 0;
}
