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
#include "session/input/input_queue.h"
#include "session/link/conn_link.h"
#include "session/net/media_sinks.h"
#include "session/stats/clock_sync.h"
#include "session/stats/stats.h"

// What the window code gives each screen's client (copied by start).
struct NetOptions {
  ConnLink *link = nullptr;
  bool owns_socket = false;     // the main screen receives for the whole connection
  std::u16string display_name;  // the host's name in status texts; empty = "the host"
  uint16_t max_width = 0, max_height = 0;
  uint16_t fps = 60;
  uint32_t kbps = 0;            // 0 = the host's default
  uint8_t codec = TESK_CODEC_HEVC;
  bool audio = true;            // honoured on screen 0 only
  uint8_t display_mode = 0;
  uint8_t screen = 0;           // host screen 0..3
  bool host_audio = true;       // the host should stream its audio
  bool pair_both_ways = false;  // two-way pairing pending for this host
  uint8_t host_key[32] = {};
  std::string host_name;        // UTF-8
  tesk_pair_back pair_back{};   // this PC's addresses for PAIR_BACK
};

// The stream the host started (from its HELLO_ACK).
struct StreamInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  uint32_t codec = 0;  // 2 H.264, 1 HEVC
};

// The cursor state the window takes on a cursor message.
struct CursorUpdate {
  bool reset = false;               // forget every cached shape
  std::vector<CursorImage> images;  // shapes completed since the last take
  bool visible = false;
  uint32_t shape_id = 0;            // 0 = none
  uint16_t x = 0, y = 0;            // 0..65535 across the picture
};

// Times and sizes of the stream logic, µs unless named otherwise.
inline constexpr uint64_t kHelloIntervalUs = 250000;
inline constexpr uint64_t kHelloBusyIntervalUs = 1000000;
inline constexpr uint64_t kStreamLossUs = 3000000;
inline constexpr uint64_t kPingEveryUs = 100000;
inline constexpr uint64_t kInputResendUs = 20000;
inline constexpr uint64_t kKeyframeRepeatUs = 50000;
inline constexpr uint64_t kShapeRequestUs = 100000;
inline constexpr uint64_t kOverlayEveryUs = 250000;
inline constexpr uint64_t kClientStatsEveryUs = 1000000;
inline constexpr uint64_t kControlRepeatUs = 150000;  // BITRATE and AUDIO_CONTROL repeats
inline constexpr int kControlSends = 4;
inline constexpr uint64_t kPairBackEveryUs = 500000;
inline constexpr int kPairBackSends = 10;
inline constexpr uint64_t kWaitStatusEveryUs = 1000000;
inline constexpr uint64_t kReachTextAfterUs = 10000000;
inline constexpr uint64_t kPassMaxWaitUs = 5000;
inline constexpr uint64_t kPassDeferredWaitUs = 1000;
inline constexpr uint64_t kReceiveBudgetUs = 4000;
inline constexpr uint64_t kBusyPassUs = 25000;
// The network thread's scheduling: real-time below the audio thread's, else this nice value.
inline constexpr int kNetThreadRtPriority = 5;
inline constexpr int kNetThreadNice = -10;
inline constexpr size_t kDatagramBytes = 2048;
inline constexpr uint64_t kReassemblerBytes = 0x2000000;  // largest frame
inline constexpr size_t kInboxMaxBytes = 0x1000000;
// HELLOs sent while streaming after the path shrank, before the client stops
// asking (a host whose answers never fit would otherwise be asked for ever).
inline constexpr int kHelloAgainTries = 8;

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
  void set_clipboard(ClipboardSink *clipboard) { clipboard_ = clipboard; }
  void set_relative_mouse(bool on) { relative_mouse_.store(on); }

  // UI thread; each stores and wakes the network thread.
  void request_redraw();
  void set_stats_visible(bool visible);
  bool stats_visible() const { return stats_visible_.load(); }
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
  uint32_t stream_session() const { return stream_session_.load(); }
  bool not_paired() const { return not_paired_.load(); }
  uint8_t host_os() const { return host_os_.load(); }
  int state_for_tests() const { return st_.state; }

  enum State : int32_t { kWaiting = 0, kStreaming = 1, kStopped = 2 };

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

  // Stream life.
  void apply_link(uint64_t now);
  void hello_tick(uint64_t now);
  void on_hello_ack(const tesk_header &h, const uint8_t *packet, size_t len, uint64_t now);
  void start_session(const tesk_header &h, const tesk_hello_ack &ack, uint64_t now);
  void end_session(const std::u16string &text, uint64_t now);
  void lose_session(const std::u16string &text, uint64_t now);
  void apply_stream_change(uint64_t now);
  void wait_status(uint64_t now, bool forced);
  void set_status(const std::u16string &text, bool fatal);

  // Packets and timers.
  void handle_video(const uint8_t *packet, size_t len, uint64_t now);
  void handle_frame(const tesk_frame &frame, uint32_t lost, bool newer_waiting, uint64_t now);
  void frame_shown(uint32_t frame_number, uint64_t capture_us, uint64_t arrival, uint64_t now);
  void settle_held_present(uint64_t now);
  void handle_audio(const uint8_t *packet, size_t len, uint64_t now);
  void handle_cursor_pos(const tesk_header &h, const uint8_t *packet, size_t len, uint64_t now);
  void handle_cursor_shape(const uint8_t *packet, size_t len);
  void post_cursor();
  void apply_controls(uint64_t now);
  void run_timers(uint64_t now);
  void update_overlay(uint64_t now);
  void send_client_stats();
  bool send_plain(const uint8_t *packet, size_t len);
  void send_header_only(uint8_t type);
  void send_bitrate(uint32_t kbps);
  void send_audio_control(bool on);
  void request_keyframe(uint64_t now);
  bool shape_unknown() const;
  void post(uint32_t message);

  // Set by start.
  platform::MailboxPtr window_;
  FrameSink *video_ = nullptr;
  AudioSink *audio_ = nullptr;
  CursorSink *cursor_ = nullptr;
  ClipboardSink *clipboard_ = nullptr;
  NetOptions options_;
  ConnLink *link_ = nullptr;
  bool owner_ = false;
  std::thread thread_;
  bool threaded_ = false;
  bool started_ = false;
  int wake_fd_ = -1;

  // Shared with other threads.
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> stream_session_{0};
  std::atomic<uint32_t> mouse_seq_{0};
  std::atomic<bool> redraw_requested_{false};
  std::atomic<bool> stats_visible_{false};
  std::atomic<bool> relative_mouse_{false};
  std::atomic<bool> not_paired_{false};
  std::atomic<uint8_t> host_os_{0};
  std::atomic<uint32_t> send_session_{0};
  std::atomic<uint32_t> pending_session_{0};
  std::atomic<int32_t> pending_kind_{0};
  std::atomic<int32_t> event_kind_{0};
  std::atomic<bool> path_changed_{false};
  std::atomic<bool> note_pending_{false};
  std::atomic<uint64_t> last_input_send_{0};
  std::atomic<bool> change_requested_{false};
  std::atomic<uint32_t> kbps_{0};
  std::atomic<bool> bitrate_changed_{false};
  std::atomic<bool> host_audio_{true};
  std::atomic<bool> host_audio_changed_{false};

  std::mutex inbox_mutex_;
  std::vector<uint8_t> inbox_;

  mutable std::mutex input_mutex_;
  InputQueue input_;

  // Window state.
  mutable std::mutex window_mutex_;
  std::u16string status_;
  bool cursor_reset_ = false;
  std::vector<CursorImage> cursor_images_;
  bool cursor_visible_ = false;
  uint32_t cursor_shape_ = 0;
  uint16_t cursor_x_ = 0, cursor_y_ = 0;
  bool cursor_posted_ = false;
  StreamInfo info_;
  uint16_t change_w_ = 0, change_h_ = 0, change_fps_ = 0;
  uint8_t change_mode_ = 0;
  std::u16string change_message_;

  // Stream state: network thread only.
  struct StreamState {
    int32_t state = kWaiting;
    uint64_t next_hello = 0, hello_interval = kHelloIntervalUs;
    uint64_t last_packet = 0;
    tesk_hello_ack ack{};
    int32_t video_codec = 0;
    uint32_t stream_w = 0, stream_h = 0;
    int32_t decoded_w = 0, decoded_h = 0;
    tesk_reassembler *reassembler = nullptr;
    uint64_t base_completed = 0, base_skipped = 0, base_accepted = 0, base_recovered = 0, base_rejected = 0;
    bool waiting_keyframe = false;
    // The decoded frame whose present waits (shedding or the latency gate).
    bool held = false;
    uint32_t held_number = 0;
    uint64_t held_capture = 0, held_arrival = 0;
    uint64_t frame_arrival = 0;  // of the datagram that completed the frame
    uint64_t last_keyframe_request = 0, last_redraw = 0;
    ClockSync clock;
    uint32_t ping_seq = 0;
    uint64_t next_ping = 0, next_overlay = 0, next_stats = 0;
    StatsWindow stats;
    std::u16string overlay;
    uint32_t hello_kbps = 0, host_default_kbps = 0, target_kbps = 0;
    int32_t bitrate_sends = 0;
    uint64_t next_bitrate = 0;
    int32_t audio_sends = 0;
    uint64_t next_audio_control = 0, last_audio_control = 0;
    uint32_t link_session = 0;
    int32_t path_kind = 0;
    uint16_t hello_datagram = 0;
    bool hello_again = false;
    int32_t hello_again_sent = 0;
    uint64_t waiting_since = 0, next_wait_status = 0;
    std::u16string waiting_text;
    std::vector<uint8_t> inbox_spare;
    bool pair_active = false, pair_answered = false, pair_accepted = false, pair_done = false, pair_started = false;
    int32_t pair_sends = 0;
    uint64_t next_pair = 0;
    uint32_t shape_id = 0;
    bool visible = false, position_known = false;
    uint64_t shape_seen_at = 0, last_shape_request = 0;
    // Busy-pass log.
    uint64_t last_busy_log = 0;
    uint32_t busy_unlogged = 0;
    uint64_t receive_us = 0;
    uint32_t received = 0;
    uint64_t arrival = 0;  // of the datagram being handled, 0 = unknown (the inbox)
    struct AudioTrace {
      uint64_t last_arrival = 0, gap_max = 0, wait_max = 0, next = 0;
    } audio_trace;
    uint64_t service_next = 0;
  } st_;
};

// "see client.log" texts name the log's real place.
std::u16string video_init_failed_text();
