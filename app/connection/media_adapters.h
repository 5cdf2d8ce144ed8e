// Adapters from the network client's and input handler's seams to the real
// media objects: frames to the video pipeline, Opus to the audio player,
// cursor chunks to the assembler, clipboard packets to the clipboard sync,
// input to the network client.
#pragma once

#include <QWindow>

#include <atomic>

#include "app/connection/cursor_assembler_sink.h"
#include "media/audio/audio_player.h"
#include "media/video/pipeline.h"
#include "session/clipboard/clipboard_sync.h"
#include "session/input/input_sink.h"
#include "session/net/media_sinks.h"
#include "session/net/net_client.h"

// Runs on the screen's network thread, which is the pipeline's render thread.
class VideoFrameSink : public FrameSink {
 public:
  explicit VideoFrameSink(VideoPipeline *pipeline) : pipeline_(pipeline) {}
  // The window must be set (UI thread) before the network client starts.
  void set_window(QWindow *window) { window_.store(window); }
  bool init(int codec) override;
  bool submit_frame(const uint8_t *data, size_t size, bool key, bool present) override;
  void redraw() override;
  bool present_pending() const override;
  void present_deferred() override;
  VideoTiming take_timing() override;
  double decode_ms() const override;
  int stream_width() const override;
  int stream_height() const override;
  void set_overlay_text(const std::u16string &text) override;
  void shutdown() override;

 private:
  VideoPipeline *pipeline_;
  std::atomic<QWindow *> window_{nullptr};
  bool ready_ = false;
};

// The main screen's audio goes to the player; the player outlives the sink.
class AudioPlayerSink : public AudioSink {
 public:
  explicit AudioPlayerSink(AudioPlayer &player) : player_(player) {}
  void submit_opus(const uint8_t *data, size_t len, uint32_t seq, int64_t capture_us) override {
    player_.submit_opus(data, len, seq, capture_us);
  }
  void set_video_latency_ms(double ms) override { player_.set_video_latency_ms(ms); }

 private:
  AudioPlayer &player_;
};

// The main screen's clipboard packets go to the process-wide clipboard sync.
class ClipboardSyncSink : public ClipboardSink {
 public:
  explicit ClipboardSyncSink(WinClipboardSync *sync) : sync_(sync) {}
  void session_up(uint32_t session, uint32_t datagram, SendFn send) override {
    if (sync_) sync_->session_up(session, datagram, std::move(send));
  }
  void session_down(uint32_t session) override {
    if (sync_) sync_->session_down(session);
  }
  void receive(const uint8_t *packet, size_t len) override {
    if (sync_) sync_->receive(packet, len);
  }

 private:
  WinClipboardSync *sync_;
};

// Input of one screen goes to its network client.
class NetInputSink : public InputSink {
 public:
  explicit NetInputSink(NetClient *net) : net_(net) {}
  void send_event(const tesk_input_event &event) override { net_->send_event(event); }
  void send_mouse_abs(uint16_t x, uint16_t y) override { net_->send_mouse_abs(x, y); }
  uint8_t host_os() const override { return net_->host_os(); }

 private:
  NetClient *net_;
};

// Where the picture stands in the window, for the input handler's mouse mapping.
class PipelineContentView : public ContentView {
 public:
  explicit PipelineContentView(VideoPipeline *pipeline) : pipeline_(pipeline) {}
  ContentGeometry content_geometry() const override;

 private:
  VideoPipeline *pipeline_;
};
