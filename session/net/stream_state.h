// The life of a screen's stream: the link sessions it takes over, HELLO and
// HELLO_ACK, starting, ending, losing and changing the stream, and the status
// the window shows while none runs.
#pragma once

#include <tesk.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "session/net/control_repeats.h"
#include "session/net/cursor_receiver.h"
#include "session/net/net_context.h"
#include "session/net/video_receiver.h"
#include "session/net/window_snapshot.h"

class StreamState {
 public:
  enum State : int32_t { kWaiting = 0, kStreaming = 1, kStopped = 2 };

  // The parts a stream's start and end reach; all outlive this.
  StreamState(NetContext *context, WindowSnapshot *window, VideoReceiver *video, CursorReceiver *cursor,
              ControlRepeats *controls);

  // Any thread (the link's calls): store only; the caller wakes the network thread.
  void link_session(uint32_t session, int32_t path_kind);
  void link_path(int32_t path_kind);
  void link_note();

  // Network thread from here on.
  // Start: waiting since now.
  void begin_wait(uint64_t now);
  // The network thread began: sets the frame sink up for the wished codec
  // (stopping with its text when it cannot) and shows the waiting status.
  void thread_begun(uint64_t now);
  // Takes what the link stored: a new link session (HELLO at once), a path
  // change (HELLO again when the stream's datagrams no longer fit), a note
  // (not paired, or a new waiting hint).
  void apply_link(uint64_t now);
  // Sends a HELLO when one is due on the link session.
  void hello_tick(uint64_t now);
  // A HELLO_ACK: starts the stream, or stops, or retries slower, by its status.
  void on_hello_ack(const tesk_header &h, const uint8_t *packet, size_t len, uint64_t now);
  // Ends the stream with text as the status; HELLOs start again at once.
  void end_session(const std::u16string &text, uint64_t now);
  // Ends the stream and gives the link session back for a new one.
  void lose_session(const std::u16string &text, uint64_t now);
  // The window's stream change: into the options, then the stream restarts.
  void apply_stream_change(const StreamChange &change, uint64_t now);
  // The status while waiting for a link session, at most once a second unless forced.
  void wait_status(uint64_t now, bool forced);
  // The window's status text (fatal: the window gives up on this screen).
  void set_status(const std::u16string &text, bool fatal);

  // A packet of the running stream arrived.
  void packet_seen(uint64_t now) { last_packet_ = now; }
  // The stream's timers before the others: HELLOs and the waiting status
  // while none runs, loss after 3 s of silence, HELLOs again after a path
  // change. False when the other timers do not run this pass.
  bool run_timers(uint64_t now);
  // The next deadline of the stream's life; *final false when the running
  // stream's other parts may come earlier.
  uint64_t next_deadline(uint64_t now, bool *final) const;

  State state() const { return state_; }
  bool streaming() const { return state_ == kStreaming; }
  uint32_t session() const { return link_session_; }
  // The running stream's HELLO_ACK.
  const tesk_hello_ack &ack() const { return ack_; }

 private:
  void start_session(const tesk_header &h, const tesk_hello_ack &ack, uint64_t now);

  NetContext *ctx_;
  WindowSnapshot *window_;
  VideoReceiver *video_;
  CursorReceiver *cursor_;
  ControlRepeats *controls_;

  // Stored by the link's calls.
  std::atomic<uint32_t> pending_session_{0};
  std::atomic<int32_t> pending_kind_{0};
  std::atomic<int32_t> event_kind_{0};
  std::atomic<bool> path_changed_{false};
  std::atomic<bool> note_pending_{false};

  State state_ = kWaiting;
  uint64_t next_hello_ = 0, hello_interval_ = kHelloIntervalUs;
  uint64_t last_packet_ = 0;
  tesk_hello_ack ack_{};
  uint32_t stream_w_ = 0, stream_h_ = 0;
  uint32_t hello_kbps_ = 0;
  uint32_t link_session_ = 0;
  int32_t path_kind_ = 0;
  uint16_t hello_datagram_ = 0;
  bool hello_again_ = false;
  int32_t hello_again_sent_ = 0;
  uint64_t waiting_since_ = 0, next_wait_status_ = 0;
  std::u16string waiting_text_;
};

// "see client.log" texts name the log's real place.
std::u16string video_init_failed_text();
