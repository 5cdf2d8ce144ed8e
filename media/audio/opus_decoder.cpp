// libavcodec Opus decoder: OpusHead extradata, float output, the one-byte concealment packet.
#include "media/audio/opus_decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

namespace audio_playout {

namespace {

constexpr int kOpusHeadSize = 19;

// "OpusHead", version 1, 2 channels, pre-skip 0, 48000 Hz, gain 0, mapping family 0.
void write_opus_head(uint8_t *p) {
  memcpy(p, "OpusHead", 8);
  p[8] = 1;
  p[9] = 2;
  p[10] = p[11] = 0;
  const uint32_t rate = kInternalRate;
  for (int i = 0; i < 4; ++i) p[12 + i] = uint8_t(rate >> (8 * i));
  p[16] = p[17] = 0;
  p[18] = 0;
}

}  // namespace

OpusDecoder::~OpusDecoder() { close(); }

void OpusDecoder::log(const char *text) const {
  if (log_) log_(log_context_, text);
}

void OpusDecoder::close() {
  avcodec_free_context(&ctx_);
  av_packet_free(&pkt_);
  av_frame_free(&frame_);
  plc_ = false;
  have_packet_ = false;
}

// close() first, so a reopen does not leak the old context, packet or frame, and clears the
// concealment and last-packet state.
bool OpusDecoder::open(LogFn log_fn, void *context) {
  close();
  log_ = log_fn;
  log_context_ = context;
  char line[160];
  for (const char *name : {"libopus", "opus"}) {
    const AVCodec *codec = avcodec_find_decoder_by_name(name);
    if (!codec) continue;
    ctx_ = avcodec_alloc_context3(codec);
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    // rc starts as an error, so a failed allocation takes the same failure branch as a failed
    // avcodec_open2 and is logged under this name.
    int rc = AVERROR(ENOMEM);
    if (ctx_ && pkt_ && frame_) {
      ctx_->sample_rate = kInternalRate;
      ctx_->request_sample_fmt = AV_SAMPLE_FMT_FLT;
      av_channel_layout_default(&ctx_->ch_layout, 2);
      // libavcodec expects extradata to carry AV_INPUT_BUFFER_PADDING_SIZE bytes after it;
      // av_mallocz zeroes them.
      ctx_->extradata = static_cast<uint8_t *>(av_mallocz(kOpusHeadSize + AV_INPUT_BUFFER_PADDING_SIZE));
      if (ctx_->extradata) {
        write_opus_head(ctx_->extradata);
        ctx_->extradata_size = kOpusHeadSize;
        rc = avcodec_open2(ctx_, codec, nullptr);
      }
    }
    if (rc < 0) {
      snprintf(line, sizeof line, "avcodec_open2(%s) failed: %d", name, rc);
      log(line);
      // Frees whatever this attempt allocated before trying the next name, so each attempt starts
      // from null pointers.
      close();
      continue;
    }
    // Only the "libopus" wrapper is trusted to turn the one-byte packet into concealment; with
    // "opus", conceal() always returns false.
    plc_ = strcmp(name, "libopus") == 0;
    snprintf(line, sizeof line, "decoder: %s (%s)", name,
             plc_ ? "packet loss concealment: libopus PLC" : "no PLC: losses are faded repeats");
    log(line);
    return true;
  }
  log("no usable Opus decoder in libavcodec");
  return false;
}

bool OpusDecoder::decode(const uint8_t *data, int len, float *out) {
  if (!ctx_ || !data || len <= 0) return false;
  have_packet_ = true;
  // The TOC byte is kept so that conceal() can build a packet with the same mode, bandwidth, frame
  // size and stereo bits.
  last_toc_ = data[0];
  return run(data, len, out);
}

bool OpusDecoder::conceal(float *out) {
  if (!ctx_ || !plc_ || !have_packet_) return false;
  // The zero bytes after the one-byte packet keep the padding rule that run() relies on when it
  // borrows the bytes.
  uint8_t packet[1 + kPayloadPad] = {};
  packet[0] = uint8_t(last_toc_ & 0xFC);
  if (run(packet, 1, out)) return true;
  plc_ = false;
  log("decoder: PLC packet rejected, concealing with faded repeats from now on");
  return false;
}

bool OpusDecoder::run(const uint8_t *data, int len, float *out) {
  // The packet borrows the caller's bytes, which carry kPayloadPad zero bytes after them.
  pkt_->data = const_cast<uint8_t *>(data);
  pkt_->size = len;
  int rc = avcodec_send_packet(ctx_, pkt_);
  // The packet is cleared straight after sending, so it never keeps pointing at the caller's
  // buffer.
  pkt_->data = nullptr;
  pkt_->size = 0;
  if (rc < 0) return false;
  int filled = 0;
  bool got = false;
  // One packet can yield more than one frame; all of them are drained, and got stays false only
  // when none came out.
  while (avcodec_receive_frame(ctx_, frame_) >= 0) {
    got = true;
    const int channels = frame_->ch_layout.nb_channels;
    // Frames beyond kPacketFrames in total are discarded, so out never receives more than one
    // packet's worth.
    const int take = std::min(frame_->nb_samples, kPacketFrames - filled);
    if (channels >= 1 && take > 0) {
      // A mono stream reads channel 0 for both sides, which duplicates it into right.
      const int right = channels >= 2 ? 1 : 0;
      float *dst = out + 2 * filled;
      switch (frame_->format) {
        case AV_SAMPLE_FMT_FLTP: {
          const float *l = reinterpret_cast<const float *>(frame_->extended_data[0]);
          const float *r = reinterpret_cast<const float *>(frame_->extended_data[right]);
          for (int i = 0; i < take; ++i) dst[2 * i] = l[i], dst[2 * i + 1] = r[i];
          filled += take;
          break;
        }
        case AV_SAMPLE_FMT_FLT: {
          const float *s = reinterpret_cast<const float *>(frame_->data[0]);
          for (int i = 0; i < take; ++i) dst[2 * i] = s[i * channels], dst[2 * i + 1] = s[i * channels + right];
          filled += take;
          break;
        }
        case AV_SAMPLE_FMT_S16: {
          const int16_t *s = reinterpret_cast<const int16_t *>(frame_->data[0]);
          for (int i = 0; i < take; ++i)
            dst[2 * i] = s[i * channels] / 32768.0f, dst[2 * i + 1] = s[i * channels + right] / 32768.0f;
          filled += take;
          break;
        }
        // An unexpected sample format still counts as output, so the packet decodes to silence
        // through the zero fill below.
        default:
          break;
      }
    }
    av_frame_unref(frame_);
  }
  if (!got) return false;
  // A short decode is zero-padded, so the caller always gets exactly kPacketFrames stereo frames.
  if (filled < kPacketFrames) memset(out + 2 * filled, 0, sizeof(float) * 2 * size_t(kPacketFrames - filled));
  return true;
}

}  // namespace audio_playout
