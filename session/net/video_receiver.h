// The video half of a screen's stream: shards put back together into frames,
// frames handed to the frame sink, presents held for a newer frame, keyframe
// requests after a loss, and the frame statistics with their overlay and
// report to the host.
#pragma once

#include <tesk.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "session/net/net_context.h"
#include "session/stats/stats.h"

// Network thread only.
class VideoReceiver {
 public:
  explicit VideoReceiver(NetContext *context);
  ~VideoReceiver();  // frees the reassembler
  VideoReceiver(const VideoReceiver &) = delete;
  VideoReceiver &operator=(const VideoReceiver &) = delete;

  // Start: the first reassembler. False when out of memory.
  bool create();
  // Sets the frame sink up for codec: false (and nothing ready) on failure.
  bool init(int32_t codec);
  // The codec the frame sink is set up for, 0 = none.
  int32_t codec() const { return codec_; }
  // A frame sink set up and ready to be fed.
  bool ready() const { return codec_ != 0 && ctx_->video; }
  // A stream started at frame_rate: a fresh reassembler, frames wait for a
  // keyframe, statistics start over.
  void stream_started(uint32_t frame_rate, uint64_t now);

  // A VIDEO_SHARD of the stream: each frame it completes is handed on.
  void handle_video(const uint8_t *packet, size_t len, uint64_t now);
  // A pass began: takes the frame sink's timing since the last take, lets a
  // deferred present happen and settles a held frame (zero timing when none is ready).
  VideoTiming pass_begun(uint64_t settle_now, bool streaming);
  // A held frame whose present happened counts as shown; streaming tells
  // whether it still belongs to a stream.
  void settle_held_present(uint64_t now, bool streaming);
  // A ready frame sink's present waits for the display.
  bool present_pending() const { return ready() && ctx_->video->present_pending(); }
  // The window asked for a redraw.
  void redraw(uint64_t now, bool streaming);
  // The frame sink's timing since the last take (zero when none is ready).
  VideoTiming take_timing();

  // The status text shown on the picture while no stream runs, with the quit hint.
  void show_status(const std::u16string &text);
  // A stream started: no text on the picture.
  void clear_overlay();

  // Timers of a running stream: the keyframe request repeated every 50 ms
  // while waiting for one.
  void repeat_keyframe_request(uint64_t now);
  // Timers of a running stream: the statistics overlay (ack tells the
  // stream's size and rate), the video latency for the audio player, and the
  // CLIENT_STATS report.
  void run_stats_timers(uint64_t now, const tesk_hello_ack &ack);
  // The earlier of d and the next video or statistics deadline.
  uint64_t next_deadline(uint64_t d) const;

 private:
  void handle_frame(const tesk_frame &frame, uint32_t lost, bool newer_waiting, uint64_t now);
  void frame_shown(uint32_t frame_number, uint64_t capture_us, uint64_t arrival, uint64_t now);
  void request_keyframe(uint64_t now);
  void update_overlay(uint64_t now, const tesk_hello_ack &ack);
  void send_client_stats();

  NetContext *ctx_;
  int32_t codec_ = 0;
  uint32_t frame_rate_ = 0;
  int32_t decoded_w_ = 0, decoded_h_ = 0;
  tesk_reassembler *reassembler_ = nullptr;
  uint64_t base_completed_ = 0, base_skipped_ = 0, base_accepted_ = 0, base_recovered_ = 0, base_rejected_ = 0;
  bool waiting_keyframe_ = false;
  // The decoded frame whose present waits (shedding or the latency gate).
  bool held_ = false;
  uint32_t held_number_ = 0;
  uint64_t held_capture_ = 0, held_arrival_ = 0;
  uint64_t frame_arrival_ = 0;  // of the datagram that completed the frame
  uint64_t last_keyframe_request_ = 0, last_redraw_ = 0;
  uint64_t next_overlay_ = 0, next_stats_ = 0;
  StatsWindow stats_;
  std::u16string overlay_;
};
