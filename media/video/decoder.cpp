// FFmpeg decoding: open with VAAPI or software, send one access unit, receive
// its pictures, judge whether each is clean.
#include "media/video/decoder.h"

#include <climits>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include "media/video/ffmpeg_log.h"
#include "system/log/client_log.h"
#include "system/text.h"

namespace {

constexpr size_t kErrTextBytes = 128;

// Both accessors take this lock because the description is set and read from any thread; the
// getter returns a copy taken under the lock.
std::mutex g_desc_mutex;
std::u16string g_desc;

std::string av_error_text(int err) {
  char buf[kErrTextBytes];
  // When av_strerror cannot describe the code, the numeric fallback is written into the same
  // buffer, so the returned text is never empty.
  if (av_strerror(err, buf, sizeof buf) < 0) snprintf(buf, sizeof buf, "error %d", err);
  return buf;
}

void set_description(const std::string &text) { video_set_decoder_description(to_wide(text)); }

}  // namespace

// Only 2 means H.264; open stores any other value as 1, and this function names it HEVC.
const char *video_codec_name(int codec) { return codec == 2 ? "H.264" : "HEVC"; }

void video_set_decoder_description(const std::u16string &text) {
  std::lock_guard<std::mutex> lock(g_desc_mutex);
  g_desc = text;
}

std::u16string video_decoder_description() {
  std::lock_guard<std::mutex> lock(g_desc_mutex);
  return g_desc;
}

VideoDecoder::~VideoDecoder() { close(); }

// Each FFmpeg free function takes the pointer's address and sets it to null, so close can run
// again, as open and the destructor both do. The codec context is freed before this object's own
// device reference is dropped.
void VideoDecoder::close() {
  avcodec_free_context(&ctx_);
  av_buffer_unref(&hw_device_);
  av_frame_free(&frame_);
  av_frame_free(&sw_frame_);
  av_packet_free(&packet_);
  hardware_ = false;
}

// FFmpeg calls this with the formats the stream can decode to, ending in AV_PIX_FMT_NONE, and
// ctx->opaque leads back to the decoder. With a device, VAAPI is taken when offered. Otherwise the
// first format without the hardware-acceleration flag is taken. The fallback is logged and
// described once per open, because only open resets hardware_rejected_. hardware_ stays true, so
// upload_frame still checks each frame's format.
int VideoDecoder::get_format_cb(AVCodecContext *ctx, const int *formats_in) {
  auto *self = static_cast<VideoDecoder *>(ctx->opaque);
  const auto *formats = reinterpret_cast<const AVPixelFormat *>(formats_in);
  if (self->hardware_) {
    for (const AVPixelFormat *f = formats; *f != AV_PIX_FMT_NONE; ++f)
      if (*f == AV_PIX_FMT_VAAPI) return *f;
  }
  AVPixelFormat chosen = AV_PIX_FMT_NONE;
  for (const AVPixelFormat *f = formats; *f != AV_PIX_FMT_NONE; ++f) {
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(*f);
    if (d && !(d->flags & AV_PIX_FMT_FLAG_HWACCEL)) {
      chosen = *f;
      break;
    }
  }
  if (chosen == AV_PIX_FMT_NONE) return AV_PIX_FMT_NONE;
  if (self->hardware_ && !self->hardware_rejected_) {
    self->hardware_rejected_ = true;
    const char *name = av_get_pix_fmt_name(chosen);
    vlog("VAAPI cannot decode this stream (profile/size unsupported by the GPU?); FALLING BACK TO SOFTWARE DECODE (%s)",
         name ? name : "?");
    set_description(std::string(video_codec_name(self->codec_)) + " software (VAAPI rejected)");
  }
  return chosen;
}

bool VideoDecoder::open(int codec, bool hardware, const std::string &renderer) {
  install_ffmpeg_log();
  close();
  // This normalises the codec so that later code only compares against 2.
  codec_ = codec == 2 ? 2 : 1;
  renderer_ = renderer;
  const AVCodec *dec = avcodec_find_decoder(codec_ == 2 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
  if (!dec) {
    vlog("no %s decoder in libavcodec", video_codec_name(codec_));
    return false;
  }
  ctx_ = avcodec_alloc_context3(dec);
  frame_ = av_frame_alloc();
  sw_frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  if (!ctx_ || !frame_ || !sw_frame_ || !packet_) {
    close();
    return false;
  }
  // get_format_cb is static and receives only the context, so it reads this pointer back to reach
  // the decoder.
  ctx_->opaque = this;
  ctx_->get_format = reinterpret_cast<AVPixelFormat (*)(AVCodecContext *, const AVPixelFormat *)>(&get_format_cb);
  ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  ctx_->flags2 |= AV_CODEC_FLAG2_FAST;
  ctx_->max_pixels = kMaxDecodePixels;
  hardware_ = false;
  hardware_rejected_ = false;
  // thread_count 0 lets libavcodec choose the thread count. Slice threading decodes each picture
  // across threads without the extra pictures of delay that frame threading adds.
  auto software = [&](const char *why) {
    ctx_->thread_count = 0;
    ctx_->thread_type = FF_THREAD_SLICE;
    vlog("using SOFTWARE %s decode (%s)", video_codec_name(codec_), why);
  };
  if (!hardware) {
    software("hardware not requested");
  } else {
    // On failure hw_device_ stays null, and the context is opened for software in this same call.
    const int err = av_hwdevice_ctx_create(&hw_device_, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
    if (err < 0) {
      vlog("av_hwdevice_ctx_init(VAAPI) failed: %s", av_error_text(err).c_str());
      software("VAAPI device setup failed");
    } else {
      // The context gets its own reference, and hw_device_ keeps this object's reference until
      // close. IGNORE_LEVEL lets VAAPI try streams whose level exceeds what the driver reports.
      // The hardware path uses one thread.
      ctx_->hw_device_ctx = av_buffer_ref(hw_device_);
      ctx_->hwaccel_flags |= AV_HWACCEL_FLAG_IGNORE_LEVEL;
      ctx_->thread_count = 1;
      hardware_ = true;
    }
  }
  const int err = avcodec_open2(ctx_, dec, nullptr);
  if (err < 0) {
    vlog("avcodec_open2 failed: %s", av_error_text(err).c_str());
    close();
    return false;
  }
  const char *kind = hardware_ ? "VAAPI" : "software";
  set_description(std::string(video_codec_name(codec_)) + " " + kind + " (" + renderer_ + ")");
  vlog("decoder open: %s %s", video_codec_name(codec_), kind);
  return true;
}

// Software frames go straight to the upload function. VAAPI frames are copied into sw_frame_,
// which receives the source frame's properties and size. sw_frame_ is released after the upload
// whatever its result, so it holds no picture between calls.
bool VideoDecoder::upload_frame(AVFrame *frame, const Upload &upload) {
  if (frame->format != AV_PIX_FMT_VAAPI) return upload(frame);
  av_frame_unref(sw_frame_);
  const int err = av_hwframe_transfer_data(sw_frame_, frame, 0);
  if (err < 0) {
    vlog("av_hwframe_transfer_data: %s", av_error_text(err).c_str());
    return false;
  }
  av_frame_copy_props(sw_frame_, frame);
  sw_frame_->width = frame->width;
  sw_frame_->height = frame->height;
  const bool ok = upload(sw_frame_);
  av_frame_unref(sw_frame_);
  return ok;
}

VideoDecoder::Result VideoDecoder::decode(const uint8_t *data, size_t size, bool key, const Upload &upload,
                                          const LostCheck &lost) {
  Result r;
  if (!ctx_ || !data || size == 0) {
    r.failed_early = true;
    return r;
  }
  if (size > static_cast<size_t>(INT_MAX)) {
    vlog("access unit of %zu bytes refused (larger than the decoder takes)", size);
    r.failed_early = true;
    return r;
  }
  // The packet only borrows the caller's bytes. Its fields are cleared right after sending, so
  // nothing refers to the data once decode returns, and the key flag does not carry over to the
  // next access unit.
  packet_->data = const_cast<uint8_t *>(data);
  packet_->size = static_cast<int>(size);
  if (key) packet_->flags |= AV_PKT_FLAG_KEY;
  int err = avcodec_send_packet(ctx_, packet_);
  packet_->data = nullptr;
  packet_->size = 0;
  packet_->flags = 0;
  bool clean = true;
  // EAGAIN means the decoder holds output that must be received first, so it is not treated as an
  // error. After another send error on a device that is still live, pending pictures are still
  // drained, but none of them counts as clean.
  if (err < 0 && err != AVERROR(EAGAIN)) {
    vlog("avcodec_send_packet: %s (%zu bytes, key=%d)", av_error_text(err).c_str(), size, key ? 1 : 0);
    r.failed_early = true;
    if (lost && lost()) {
      r.device_lost = true;
      return r;
    }
    clean = false;
  }
  // This loop receives every picture the packet completed, and EAGAIN or EOF ends it normally.
  // clean turns false at the first faulty or unuploaded picture and stays false, so r.clean is
  // true only when every step of this call was clean. With no picture at all, r.clean stays true
  // and r.uploaded false.
  for (;;) {
    err = avcodec_receive_frame(ctx_, frame_);
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) break;
    // A receive error ends the call at once, and r.uploaded keeps what earlier pictures in this
    // call set.
    if (err < 0) {
      vlog("avcodec_receive_frame: %s", av_error_text(err).c_str());
      r.failed_early = true;
      if (lost && lost()) r.device_lost = true;
      r.clean = false;
      return r;
    }
    const bool frame_clean = clean && frame_->decode_error_flags == 0 && !(frame_->flags & AV_FRAME_FLAG_CORRUPT);
    if (upload_frame(frame_, upload)) {
      r.uploaded = true;
      clean = frame_clean;
    } else {
      clean = false;
    }
    av_frame_unref(frame_);
  }
  r.clean = clean;
  return r;
}
