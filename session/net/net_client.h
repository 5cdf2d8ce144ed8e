// The streaming client of one screen window: a user of the host's ConnLink with
// a network thread of its own that takes over a library session, asks the host
// for a stream, hands video to the frame sink, audio to the audio sink and
// cursor shapes to the cursor sink, keeps the stream alive and renews it when
// it is lost, and posts status, stream and cursor messages to the window.
#pragma once

#include <tesk.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/mailbox.h"
#include "session/link/conn_link.h"
#include "session/net/control_repeats.h"
#include "session/net/cursor_receiver.h"
#include "session/net/net_context.h"
#include "session/net/net_types.h"
#include "session/net/stream_state.h"
#include "session/net/video_receiver.h"
#include "session/net/window_snapshot.h"

class NetClient : public LinkUser {
 public:
  NetClient();
  ~NetClient() override;  // stop(), then frees the stream state
  NetClient(const NetClient &) = delete;
  NetClient &operator=(const NetClient &) = delete;

  // UI thread. Sets everything up and starts the network thread. The sinks
  // (audio: main screen with audio on, else null; cursor and clipboard may be
  // null) outlive the client. False with *err set (and logged) on failure:
  // "Not connected.", "Cannot set up events.", "Cannot set up socket events.",
  // "Out of memory.", "Cannot start the network thread.".
  bool start(platform::MailboxPtr window, FrameSink *video, AudioSink *audio, CursorSink *cursor,
             const NetOptions &options, std::u16string *err);
  // Test seam: the same without a thread; the test drives pass(now) itself.
  bool start_unthreaded(platform::MailboxPtr window, FrameSink *video, AudioSink *audio, CursorSink *cursor,
                        const NetOptions &options, std::u16string *err);
  // UI thread. Stops the thread (which sends SESSION_END twice when a stream
  // runs), gives the session back to the link. Idempotent.
  void stop();

  // Set before start on the main screen.
  void set_clipboard(ClipboardSink *clipboard) { ctx_.clipboard = clipboard; }
  void set_relative_mouse(bool on) { ctx_.relative_mouse.store(on); }

  // UI thread; each stores and wakes the network thread.
  void request_redraw();
  void set_stats_visible(bool visible);
  bool stats_visible() const { return ctx_.stats_visible.load(); }
  void set_bitrate(uint32_t kbps);  // 0 = the host's default
  void set_host_audio(bool on);
  void change_stream(uint16_t max_width, uint16_t max_height, uint16_t fps, uint8_t display_mode,
                     const std::u16string &message);

  // UI thread, under the window lock.
  std::u16string status_text() const;
  StreamInfo stream_info() const;
  void take_cursor_update(CursorUpdate *out);
  void host_cursor(uint16_t *x, uint16_t *y, bool *visible) const;

  // Input (UI thread): queued, numbered and resent until acknowledged.
  void send_event(const tesk_input_event &event);
  void send_mouse_abs(uint16_t x, uint16_t y);

  // LinkUser (socket-owning network thread): store and wake only.
  void link_session(uint32_t session, int32_t path_kind) override;
  void link_path(int32_t path_kind) override;
  void link_packet(const uint8_t *packet, size_t len) override;
  void link_note() override;

  // One pass of the loop after its wait, at now: deferred present, receive
  // (owner), inbox, link, window requests, controls, redraw, timers. Returns
  // the next deadline.
  uint64_t pass(uint64_t now);
  // Network thread: one received packet of this screen.
  void handle_packet(const uint8_t *packet, size_t len, uint64_t now);

  // Read by tests and the statistics (any thread).
  uint32_t stream_session() const { return ctx_.stream_session.load(); }
  bool not_paired() const { return ctx_.not_paired.load(); }
  uint8_t host_os() const { return ctx_.host_os.load(); }
  int state_for_tests() const { return stream_.state(); }

  using State = StreamState::State;
  static constexpr State kWaiting = StreamState::kWaiting;
  static constexpr State kStreaming = StreamState::kStreaming;
  static constexpr State kStopped = StreamState::kStopped;

 private:
  bool start_common(platform::MailboxPtr window, FrameSink *video, AudioSink *audio, CursorSink *cursor,
                    const NetOptions &options, std::u16string *err, bool threaded);
  void thread_main();
  void thread_begin(uint64_t now);
  void thread_end();
  void wake();
  uint64_t next_deadline(uint64_t now);
  uint64_t receive_datagrams(uint64_t now);
  uint64_t drain_inbox(uint64_t now);
  // The socket reader of the owning screen's network thread: the loop's
  // decoding and presenting can hold it for tens of milliseconds (software
  // OpenGL), and audio must not wait behind it. The reader hands this screen's
  // audio to the audio sink at once and queues the rest in the inbox.
  bool start_reader();
  void stop_reader();
  void reader_main();
  // Reader thread: true when the packet was this stream's audio and went to
  // the audio sink.
  bool audio_at_once(const uint8_t *packet, size_t len, uint64_t arrival, uint64_t now);
  // One own or other screen's packet into the inbox, with its kernel arrival
  // time (0 = unknown); true when the inbox was empty.
  bool queue_packet(const uint8_t *packet, size_t len, uint64_t arrival);
  // The clock sync's offset, copied for the reader after each pass.
  void publish_clock();

  // What no single part owns: audio, the window's control wishes (which may
  // restart the stream) and the timers of every part, in their order, with
  // the clock sync's pings and the input resends between them.
  void handle_audio(const uint8_t *packet, size_t len, uint64_t now);
  // Decodes an audio packet and hands it to the sink (network thread, or the
  // reader): its capture time through the published clock offset.
  void submit_audio(const uint8_t *packet, size_t len, uint64_t arrival, uint64_t now);
  void apply_controls(uint64_t now);
  void run_timers(uint64_t now);

  // The parts, sharing ctx_; each pass runs them in one fixed order.
  NetContext ctx_;
  WindowSnapshot window_;
  VideoReceiver video_{&ctx_};
  CursorReceiver cursor_{&ctx_, &window_};
  ControlRepeats controls_{&ctx_};
  StreamState stream_{&ctx_, &window_, &video_, &cursor_, &controls_};

  // The thread and its loop.
  std::thread thread_;
  bool started_ = false;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> redraw_requested_{false};
  std::mutex inbox_mutex_;
  std::vector<uint8_t> inbox_;
  std::vector<uint8_t> inbox_spare_;
  uint64_t service_next_ = 0;
  // Busy-pass log.
  uint64_t last_busy_log_ = 0;
  uint32_t busy_unlogged_ = 0;
  uint64_t receive_us_ = 0;
  uint32_t received_ = 0;
  // The socket reader (owning screen, threaded only).
  std::thread reader_;
  bool reader_running_ = false;  // network thread only
  int reader_wake_fd_ = -1;
  std::atomic<bool> reader_stop_{false};
  std::atomic<uint64_t> audio_seen_{0};  // the reader's last audio of this stream, for the silence timer
  std::atomic<bool> clock_synced_{false};
  std::atomic<int64_t> clock_offset_{0};
  // Sound trace (ZZ_TRACE_AUDIO), from whichever thread hands audio on.
  std::mutex audio_trace_mutex_;
  struct AudioTrace {
    uint64_t last_arrival = 0, gap_max = 0, wait_max = 0, next = 0;
  } audio_trace_;
};
