// NetClient: the object, its network thread and loop, the inbox of packets
// that arrived on another screen's thread, status texts and the calls the
// window makes.
#include "session/net/net_client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "system/log/client_log.h"
#include "platform/thread_priority.h"
#include "system/text.h"

namespace {

constexpr char16_t kQuitHint[] = u"\nCtrl+Alt+Shift+Q to quit";

}  // namespace

std::u16string video_init_failed_text() {
  const std::string path = client_log_path();
  return u"Video initialization failed (see " + to_wide(path.empty() ? std::string("client.log") : path) + u").";
}

NetClient::NetClient() = default;

NetClient::~NetClient() {
  stop();
  tesk_reassembler_destroy(st_.reassembler);
  st_.reassembler = nullptr;
}

bool NetClient::start(platform::MailboxPtr window, FrameSink *video, AudioSink *audio, CursorSink *cursor,
                      const NetOptions &options, std::u16string *err) {
  return start_common(std::move(window), video, audio, cursor, options, err, true);
}

bool NetClient::start_unthreaded(platform::MailboxPtr window, FrameSink *video, AudioSink *audio,
                                 CursorSink *cursor, const NetOptions &options, std::u16string *err) {
  return start_common(std::move(window), video, audio, cursor, options, err, false);
}

bool NetClient::start_common(platform::MailboxPtr window, FrameSink *video, AudioSink *audio, CursorSink *cursor,
                             const NetOptions &options, std::u16string *err, bool threaded) {
  auto fail = [&](const char16_t *text) {
    vlog("net: %s", to_utf8(text).c_str());
    if (err) *err = text;
    return false;
  };
  if (started_) return fail(u"Cannot start the network thread.");
  options_ = options;
  window_ = std::move(window);
  video_ = video;
  audio_ = audio;
  cursor_ = cursor;
  link_ = options.link;
  owner_ = options.owns_socket;
  kbps_.store(options.kbps);
  host_audio_.store(options.host_audio);
  if (!link_ || (owner_ && link_->socket() == TESK_INVALID_SOCKET)) return fail(u"Not connected.");
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return fail(u"Cannot set up events.");
  st_.reassembler = tesk_reassembler_create(kReassemblerBytes);
  if (!st_.reassembler) {
    close(wake_fd_);
    wake_fd_ = -1;
    return fail(u"Out of memory.");
  }
  st_.waiting_since = tesk_now_us();
  link_->want_session(this, owner_);
  stop_.store(false);
  threaded_ = threaded;
  started_ = true;
  if (!threaded) {
    thread_begin(tesk_now_us());
    return true;
  }
  try {
    thread_ = std::thread([this] { thread_main(); });
  } catch (...) {
    link_->drop_session(this, 0);
    started_ = false;
    close(wake_fd_);
    wake_fd_ = -1;
    return fail(u"Cannot start the network thread.");
  }
  return true;
}

void NetClient::stop() {
  if (started_) {
    stop_.store(true);
    wake();
    if (threaded_ && thread_.joinable()) thread_.join();
    if (!threaded_) thread_end();
    started_ = false;
  }
  if (link_) {
    link_->drop_session(this, send_session_.exchange(0));
    link_ = nullptr;
  }
  if (wake_fd_ >= 0) close(wake_fd_);
  wake_fd_ = -1;
}

void NetClient::wake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  ssize_t r = write(wake_fd_, &one, sizeof one);
  (void)r;  // a full counter still wakes
}

void NetClient::thread_begin(uint64_t now) {
  if (threaded_) {
    // Below the audio thread, above normal work: a stalled receive queue ages
    // the picture and the clock sync's PONGs alike.
    int err = 0;
    const platform::ThreadPriority got = platform::raise_thread_priority(kNetThreadRtPriority, kNetThreadNice, &err);
    if (got == platform::ThreadPriority::kRealTime)
      vlog("net: thread started at %s", platform::thread_priority_name(got));
    else
      vlog("net: thread started at %s (SCHED_FIFO refused: %s)", platform::thread_priority_name(got), strerror(err));
  } else {
    vlog("net: thread started");
  }
  if (video_ && video_->init(options_.codec)) {
    st_.video_codec = options_.codec;
  } else {
    st_.state = kStopped;
    set_status(video_init_failed_text(), true);
  }
  if (st_.state == kWaiting) wait_status(now, true);
}

void NetClient::thread_end() {
  const uint32_t session = stream_session_.load();
  if (clipboard_) clipboard_->session_down(session);
  if (session) {
    send_header_only(TESK_PKT_SESSION_END);
    send_header_only(TESK_PKT_SESSION_END);
  }
  stream_session_.store(0);
  if (video_) video_->shutdown();
  vlog("net: thread exit");
}

void NetClient::thread_main() {
  thread_begin(tesk_now_us());
  while (!stop_.load()) {
    const uint64_t now = tesk_now_us();
    uint64_t deadline = next_deadline(now);
    if (owner_ && st_.service_next) deadline = std::min(deadline, st_.service_next);
    uint64_t wait = deadline > now ? std::min(deadline - now, kPassMaxWaitUs) : 0;
    if (st_.video_codec && video_ && video_->present_pending()) wait = std::min(wait, kPassDeferredWaitUs);
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {owner_ ? link_->socket() : -1, POLLIN, 0}};
    timespec ts{time_t(wait / 1000000), long(wait % 1000000) * 1000};
    ppoll(fds, owner_ ? 2 : 1, &ts, nullptr);
    if (fds[0].revents & POLLIN) {
      uint64_t count = 0;
      ssize_t r = read(wake_fd_, &count, sizeof count);
      (void)r;
    }
    if (stop_.load()) break;
    pass(tesk_now_us());
  }
  thread_end();
}

uint64_t NetClient::pass(uint64_t now) {
  const uint64_t began = now;
  VideoTiming timing;
  if (st_.video_codec && video_) {
    timing = video_->take_timing();
    video_->present_deferred();
    settle_held_present(threaded_ ? tesk_now_us() : now);
  }
  st_.receive_us = 0;
  st_.received = 0;
  if (owner_ && link_) {
    now = receive_datagrams(now);
    st_.service_next = link_->service(now);
  }
  now = drain_inbox(now);
  apply_link(now);
  if (change_requested_.exchange(false)) apply_stream_change(now);
  apply_controls(now);
  if (redraw_requested_.exchange(false) && st_.video_codec && video_) {
    video_->redraw();
    st_.last_redraw = now;
    settle_held_present(now);
  }
  run_timers(now);

  const uint64_t end = threaded_ ? tesk_now_us() : now;
  if (end - began >= kBusyPassUs) {
    if (st_.last_busy_log == 0 || end - st_.last_busy_log >= 1000000) {
      if (st_.video_codec && video_) timing = video_->take_timing();
      vlog("net: thread busy %.0f ms (receive %.0f ms, %u packets; video decode %.0f ms, gpu wait %.0f ms, "
           "present %.0f ms (max %.0f), deferred presents %u)%s",
           double(end - began) / 1000, double(st_.receive_us) / 1000, st_.received, timing.decode_ms,
           timing.gpu_wait_ms, timing.present_ms, timing.present_max_ms, timing.deferred,
           st_.busy_unlogged ? " (+ more passes over 25 ms not logged)" : "");
      st_.last_busy_log = end;
      st_.busy_unlogged = 0;
    } else {
      ++st_.busy_unlogged;
    }
  }
  return next_deadline(now);
}

uint64_t NetClient::receive_datagrams(uint64_t now) {
  const tesk_socket sock = link_->socket();
  if (sock == TESK_INVALID_SOCKET) return now;
  uint8_t buf[kDatagramBytes], out[kDatagramBytes];
  const uint64_t began = tesk_now_us();
  uint64_t t = began;
  for (;;) {
    tesk_rv_endpoint from{};
    uint64_t arrival = 0;
    const int n = tesk_udp_recv_at(sock, buf, sizeof buf, &from, &arrival);
    if (n < 0) break;
    ++st_.received;
    size_t len = 0;
    t = tesk_now_us();
    // The kernel's arrival time: a backlog must not age the PONGs.
    st_.arrival = std::min(arrival, t);
    if (link_->receive(this, st_.link_session, buf, size_t(n), from, out, sizeof out, &len))
      handle_packet(out, len, t);
    st_.arrival = 0;
    if (stop_.load()) break;
    t = tesk_now_us();
    if (t - began >= kReceiveBudgetUs) break;
  }
  st_.receive_us = t - began;
  // Fake clocks stand still: never hand back a time before the pass began.
  return std::max(now, t);
}

// Packets of this screen that arrived on the socket owner's thread.
void NetClient::link_packet(const uint8_t *packet, size_t len) {
  if (len == 0 || len > 0xFFFF) return;
  bool was_empty = false;
  {
    std::lock_guard<std::mutex> lock(inbox_mutex_);
    if (inbox_.size() + 2 + len > kInboxMaxBytes) return;
    was_empty = inbox_.empty();
    inbox_.push_back(uint8_t(len & 0xFF));
    inbox_.push_back(uint8_t(len >> 8));
    inbox_.insert(inbox_.end(), packet, packet + len);
  }
  if (was_empty) wake();
}

uint64_t NetClient::drain_inbox(uint64_t now) {
  {
    std::lock_guard<std::mutex> lock(inbox_mutex_);
    if (inbox_.empty()) return now;
    inbox_.swap(st_.inbox_spare);
  }
  const std::vector<uint8_t> &b = st_.inbox_spare;
  size_t at = 0;
  while (at + 2 <= b.size()) {
    const size_t len = size_t(b[at]) | (size_t(b[at + 1]) << 8);
    if (at + 2 + len > b.size()) break;
    handle_packet(b.data() + at + 2, len, now);
    at += 2 + len;
    if (threaded_) now = std::max(now, tesk_now_us());
  }
  st_.inbox_spare.clear();
  return now;
}

void NetClient::link_session(uint32_t session, int32_t path_kind) {
  pending_kind_.store(path_kind);
  pending_session_.store(session);
  wake();
}

void NetClient::link_path(int32_t path_kind) {
  event_kind_.store(path_kind);
  path_changed_.store(true);
  wake();
}

void NetClient::link_note() {
  note_pending_.store(true);
  wake();
}

void NetClient::post(uint32_t message) {
  if (window_) window_->post(message);
}

void NetClient::set_status(const std::u16string &text, bool fatal) {
  {
    std::lock_guard<std::mutex> lock(window_mutex_);
    status_ = text;
  }
  vlog("status: %s", to_utf8(text).c_str());
  post(fatal ? platform::kMsgFatal : platform::kMsgStatus);
  if (stream_session_.load() == 0 && st_.video_codec && video_) {
    st_.overlay = text.empty() ? text : text + kQuitHint;
    video_->set_overlay_text(st_.overlay);
    video_->redraw();
  }
}

void NetClient::request_redraw() {
  redraw_requested_.store(true);
  wake();
}

void NetClient::set_stats_visible(bool visible) {
  stats_visible_.store(visible);
  wake();
}

void NetClient::set_bitrate(uint32_t kbps) {
  kbps_.store(kbps);
  bitrate_changed_.store(true);
  wake();
}

void NetClient::set_host_audio(bool on) {
  host_audio_.store(on);
  host_audio_changed_.store(true);
  wake();
}

void NetClient::change_stream(uint16_t max_width, uint16_t max_height, uint16_t fps, uint8_t display_mode,
                              const std::u16string &message) {
  {
    std::lock_guard<std::mutex> lock(window_mutex_);
    change_w_ = max_width;
    change_h_ = max_height;
    change_fps_ = fps;
    change_mode_ = display_mode;
    change_message_ = message;
  }
  change_requested_.store(true);
  wake();
}

std::u16string NetClient::status_text() const {
  std::lock_guard<std::mutex> lock(window_mutex_);
  return status_;
}

StreamInfo NetClient::stream_info() const {
  std::lock_guard<std::mutex> lock(window_mutex_);
  return info_;
}

void NetClient::take_cursor_update(CursorUpdate *out) {
  if (!out) return;
  std::lock_guard<std::mutex> lock(window_mutex_);
  out->reset = cursor_reset_;
  out->images = std::move(cursor_images_);
  cursor_images_.clear();
  out->visible = cursor_visible_;
  out->shape_id = cursor_shape_;
  out->x = cursor_x_;
  out->y = cursor_y_;
  cursor_reset_ = false;
  cursor_posted_ = false;
}

void NetClient::host_cursor(uint16_t *x, uint16_t *y, bool *visible) const {
  std::lock_guard<std::mutex> lock(window_mutex_);
  if (x) *x = cursor_x_;
  if (y) *y = cursor_y_;
  if (visible) *visible = cursor_visible_;
}

void NetClient::send_event(const tesk_input_event &event) {
  const uint32_t session = stream_session_.load();
  if (session == 0) return;
  uint8_t buf[kInputPacketBytes];
  size_t len = 0;
  {
    std::lock_guard<std::mutex> lock(input_mutex_);
    if (!input_.push(event)) vlog("net: input queue full, event dropped");
    len = input_.encode(buf, sizeof buf, session);
  }
  if (len) send_plain(buf, len);
  last_input_send_.store(tesk_now_us());
}

void NetClient::send_mouse_abs(uint16_t x, uint16_t y) {
  const uint32_t session = stream_session_.load();
  if (session == 0) return;
  const uint32_t seq = mouse_seq_.fetch_add(1) + 1;
  uint8_t buf[TESK_MOUSE_ABS_SIZE];
  tesk_header h{TESK_PKT_MOUSE_ABS, 0, session};
  const size_t len = tesk_encode_mouse_abs(buf, sizeof buf, &h, seq, x, y);
  if (len) send_plain(buf, len);
}

bool NetClient::send_plain(const uint8_t *packet, size_t len) {
  ConnLink *link = link_;
  const uint32_t session = send_session_.load();
  if (!link || len == 0 || session == 0) return false;
  return link->send(session, packet, len);
}
