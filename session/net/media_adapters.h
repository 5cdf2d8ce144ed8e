// The network client's sinks over the real media objects: the audio player
// and the cursor assembler. (The video pipeline's adapter joins them once the
// pipeline is in.)
#pragma once

#include "media/audio/audio_player.h"
#include "media/cursor/cursor_assembler.h"
#include "session/net/media_sinks.h"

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

// Each screen assembles its host cursor shapes on its network thread.
class CursorAssemblerSink : public CursorSink {
 public:
  bool add(const tesk_cursor_shape &shape, const uint8_t *data, size_t len, CursorImage *out) override {
    return assembler_.add(shape, data, len, out);
  }
  void reset() override { assembler_.reset(); }
  bool is_complete(uint32_t shape_id) const override { return assembler_.is_complete(shape_id); }

 private:
  CursorAssembler assembler_;
};
