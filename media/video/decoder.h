// The FFmpeg side of the video pipeline: one H.264 or HEVC decoder (VAAPI when
// a device opens, else software slice threads) that turns an access unit into
// pictures handed to an upload function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct AVCodecContext;
struct AVBufferRef;
struct AVFrame;
struct AVPacket;

// The largest picture the H.264 and HEVC levels allow (level 6.2: 8192 x 4352):
// stream headers asking for more are refused before anything is allocated.
inline constexpr int64_t kMaxDecodePixels = 35651584;

class VideoDecoder {
 public:
  // What one access unit gave.
  struct Result {
    bool uploaded = false;  // at least one picture reached the upload function
    bool clean = false;     // the last picture decoded without error and uploaded
    bool failed_early = false;  // send or receive reported an error
    bool device_lost = false;   // the error came with a lost device
  };
  // Receives each decoded frame (hardware frames already moved to memory, with
  // the colour fields of the decoded frame); returns true when it was uploaded.
  using Upload = std::function<bool(AVFrame *frame)>;
  // Asked after a decoder error: is the rendering device gone?
  using LostCheck = std::function<bool()>;

  VideoDecoder() = default;
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder &) = delete;
  VideoDecoder &operator=(const VideoDecoder &) = delete;

  // Opens the decoder for codec 2 (H.264) or any other value (HEVC). With
  // `hardware` it tries a VAAPI device first and falls back to software inside
  // the same call; false only when no decoder could be opened (logged). Sets
  // the process's decoder description: codec, "VAAPI" or "software", renderer.
  bool open(int codec, bool hardware, const std::string &renderer);
  void close();
  bool is_open() const { return ctx_ != nullptr; }
  bool hardware() const { return hardware_; }

  // Decodes one Annex B access unit. Sizes above INT_MAX are refused (no
  // picture, failed_early). Never throws; errors are logged with FFmpeg's text.
  Result decode(const uint8_t *data, size_t size, bool key, const Upload &upload,
                const LostCheck &lost);

 private:
  static int get_format_cb(AVCodecContext *ctx, const int *formats);
  bool upload_frame(AVFrame *frame, const Upload &upload);

  AVCodecContext *ctx_ = nullptr;
  AVBufferRef *hw_device_ = nullptr;
  AVFrame *frame_ = nullptr;
  AVFrame *sw_frame_ = nullptr;  // hardware pictures moved to memory
  AVPacket *packet_ = nullptr;
  int codec_ = 1;
  bool hardware_ = false;
  bool hardware_rejected_ = false;
  std::string renderer_;
};

// "H.264" or "HEVC".
const char *video_codec_name(int codec);

// The process-wide description of the decoder last opened by a video pipeline
// ("" until one opens). Any thread.
void video_set_decoder_description(const std::u16string &text);
std::u16string video_decoder_description();
