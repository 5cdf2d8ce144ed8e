// The seams between a screen's network client and what it feeds: the video
// pipeline (frame sink), the audio player (audio sink), the cursor assembler
// (cursor sink) and the clipboard glue. The network client's stream logic
// sees only these, so it runs in tests with recording fakes and in the viewer
// with adapters to the real classes.
#pragma once

#include <tesk.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "media/cursor/cursor_image.h"
#include "media/video/video_timing.h"

// Every call comes from the screen's network thread, which owns the pipeline.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Sets the device and decoder up for codec (1 HEVC, 2 H.264): false when
  // the pipeline cannot be used.
  virtual bool init(int codec) = 0;
  // Decodes and shows one access unit: false on a decode error. With present
  // false the picture's present waits as a deferred one (present_pending
  // true): a newer frame replaces it, present_deferred shows it.
  virtual bool submit_frame(const uint8_t *data, size_t size, bool key, bool present) = 0;
  virtual void redraw() = 0;
  // A present waits for the display; present_deferred lets it happen when due.
  virtual bool present_pending() const = 0;
  virtual void present_deferred() = 0;
  virtual VideoTiming take_timing() = 0;
  // Mean decode time (statistics) and the size of the decoded picture (0 before one).
  virtual double decode_ms() const = 0;
  virtual int stream_width() const = 0;
  virtual int stream_height() const = 0;
  virtual void set_overlay_text(const std::u16string &text) = 0;
  // The network thread is about to end: release what is bound to it (the
  // video device's context), so the window may be destroyed.
  virtual void shutdown() {}
};

// The main screen's audio player.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // One Opus packet; capture_us is the local time of its capture, 0 unknown.
  virtual void submit_opus(const uint8_t *data, size_t len, uint32_t seq, int64_t capture_us) = 0;
  virtual void set_video_latency_ms(double ms) = 0;
};

// Puts cursor shape chunks together (network thread only).
class CursorSink {
 public:
  virtual ~CursorSink() = default;
  // True when the chunk completed its shape; the image is moved into *out.
  virtual bool add(const tesk_cursor_shape &shape, const uint8_t *data, size_t len, CursorImage *out) = 0;
  virtual void reset() = 0;
  virtual bool is_complete(uint32_t shape_id) const = 0;
  // The completed image of shape_id was dropped unused: it counts as unknown.
  virtual void forget(uint32_t shape_id) = 0;
};

// The clipboard glue of the main screen.
class ClipboardSink {
 public:
  using SendFn = std::function<void(const uint8_t *packet, size_t len)>;
  virtual ~ClipboardSink() = default;
  // A stream session started: clipboard packets go out through send, each at
  // most datagram bytes of plain packet.
  virtual void session_up(uint32_t session, uint32_t datagram, SendFn send) = 0;
  virtual void session_down(uint32_t session) = 0;
  // A CLIPBOARD or CLIPBOARD_ACK packet of the stream session.
  virtual void receive(const uint8_t *packet, size_t len) = 0;
};
