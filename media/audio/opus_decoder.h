// Opus decoding through libavcodec behind the playout's decoder interface, with libopus loss concealment.
#pragma once

#include <cstdint>

#include "media/audio/playout.h"

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace audio_playout {

class OpusDecoder : public FrameDecoder {
 public:
  using LogFn = void (*)(void *context, const char *text);

  OpusDecoder() = default;
  ~OpusDecoder() override;
  OpusDecoder(const OpusDecoder &) = delete;
  OpusDecoder &operator=(const OpusDecoder &) = delete;

  // Opens the first of "libopus" and "opus" that libavcodec can open for 48 kHz
  // stereo float output; each step is reported through `log`. False when none
  // opens. An open decoder is closed first.
  bool open(LogFn log, void *context);
  // Frees the codec context, packet and frame. Harmless when closed.
  void close();
  bool is_open() const { return ctx_ != nullptr; }
  // The decoder uses libopus loss concealment (until it rejects a concealment packet).
  bool has_plc() const { return plc_; }

  // Decodes one packet into kPacketFrames stereo frames (zero-padded when short).
  // False for an empty packet, a decoder error or no output at all.
  bool decode(const uint8_t *data, int len, float *out) override;
  // After a real packet and with libopus: decodes a one-byte packet of the last
  // packet's TOC (frame-count bits cleared), which libopus treats as a lost frame.
  // A rejected concealment packet turns concealment off for good.
  bool conceal(float *out) override;

 private:
  bool run(const uint8_t *data, int len, float *out);
  void log(const char *text) const;

  AVCodecContext *ctx_ = nullptr;
  AVPacket *pkt_ = nullptr;
  AVFrame *frame_ = nullptr;
  bool plc_ = false;
  bool have_packet_ = false;
  uint8_t last_toc_ = 0;
  LogFn log_ = nullptr;
  void *log_context_ = nullptr;
};

}  // namespace audio_playout
