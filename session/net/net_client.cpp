// NetClient: the object, its network thread and loop, the inbox of packets
// that arrived on another screen's thread, and the calls the window makes.
#include "session/net/net_client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "system/log/client_log.h"
#include "platform/audio_out.h"  // signal_eventfd
#include "platform/thread_priority.h"
#include "system/text.h"

NetClient::NetClient() = default;

// stop copes with a client that never started: each of its steps checks its own state first.
NetClient::~NetClient() { stop(); }

// Runs the loop on its own thread; start_unthreaded below runs only thread_begin, and passes then
// happen only when the caller makes them.
bool NetClient::start(platform::MailboxPtr window, FrameSink *video, AudioSink *audio, CursorSink *cursor,
                      const NetOptions &options, std::u16string *err) {
  return start_common(std::move(window), video, audio, cursor, options, err, true);
}

bool NetClient::start_unthreaded(platform::MailboxPtr window, FrameSink *video, AudioSink *audio,
                                 CursorSink *cursor, const NetOptions &options, std::u16string *err) {
  return start_common(std::move(window), video, audio, cursor, options, err, false);
}

// Each failure undoes what the earlier steps set up and reports through fail, which logs the text
// and copies it to err when given. wake_fd_ and the stream's wait exist before want_session, since
// link_session, link_path and link_note, the link's calls into this object, use both.
bool NetClient::start_common(platform::MailboxPtr window, FrameSink *video, AudioSink *audio, CursorSink *cursor,
                             const NetOptions &options, std::u16string *err, bool threaded) {
  auto fail = [&](const char16_t *text) {
    vlog("net: %s", to_utf8(text).c_str());
    if (err) *err = text;
    return false;
  };
  // A second start on a running client fails without touching its state.
  if (started_) return fail(u"Cannot start the network thread.");
  ctx_.options = options;
  ctx_.window = std::move(window);
  ctx_.video = video;
  ctx_.audio = audio;
  ctx_.cursor = cursor;
  ctx_.link = options.link;
  ctx_.user = this;
  // The owner's thread reads the socket itself; any other client gets its packets through
  // link_packet from the owner's thread.
  ctx_.owner = options.owns_socket;
  controls_.begin(options);
  ConnLink *const link = ctx_.link;
  // A client without a link fails, and so does an owner whose link has no socket.
  if (!link || (ctx_.owner && link->socket() == TESK_INVALID_SOCKET)) return fail(u"Not connected.");
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return fail(u"Cannot set up events.");
  if (!video_.create()) {
    close(wake_fd_);
    wake_fd_ = -1;
    return fail(u"Out of memory.");
  }
  stream_.begin_wait(tesk_now_us());
  link->want_session(this, ctx_.owner);
  stop_.store(false);
  ctx_.threaded = threaded;
  started_ = true;
  if (!threaded) {
    thread_begin(tesk_now_us());
    return true;
  }
  try {
    thread_ = std::thread([this] { thread_main(); });
  } catch (...) {
    // Undoes want_session (no send session yet, hence 0) and the wake event; video_ stays created.
    link->drop_session(this, 0);
    started_ = false;
    close(wake_fd_);
    wake_fd_ = -1;
    return fail(u"Cannot start the network thread.");
  }
  return true;
}

void NetClient::stop() {
  if (started_) {
    // stop_ comes before wake so that the loop, once its ppoll returns, sees it and leaves.
    // Unthreaded clients run thread_end here instead.
    stop_.store(true);
    wake();
    if (ctx_.threaded && thread_.joinable()) thread_.join();
    if (!ctx_.threaded) thread_end();
    started_ = false;
  }
  if (ctx_.link) {
    // The exchange clears send_session, and ctx_.link becomes null, so a second stop does nothing
    // beyond closing an already closed event.
    ctx_.link->drop_session(this, ctx_.send_session.exchange(0));
    ctx_.link = nullptr;
  }
  if (wake_fd_ >= 0) close(wake_fd_);
  wake_fd_ = -1;
}

void NetClient::wake() { platform::signal_eventfd(wake_fd_); }

void NetClient::thread_begin(uint64_t now) {
  if (ctx_.threaded) {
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
  stream_.thread_begun(now);
}

void NetClient::thread_end() {
  // The clipboard learns of the end before the session number is cleared, and the video device is
  // released last, still on the thread it is bound to.
  const uint32_t session = ctx_.stream_session.load();
  if (ctx_.clipboard) ctx_.clipboard->session_down(session);
  if (session) {
    // SESSION_END goes out twice, so the loss of one datagram does not hide the end from the host.
    ctx_.send_header_only(TESK_PKT_SESSION_END);
    ctx_.send_header_only(TESK_PKT_SESSION_END);
  }
  ctx_.stream_session.store(0);
  if (ctx_.video) ctx_.video->shutdown();
  vlog("net: thread exit");
}

void NetClient::thread_main() {
  thread_begin(tesk_now_us());
  // A reader thread takes the socket when it starts; if it cannot, this loop polls the socket
  // itself.
  if (ctx_.owner) reader_running_ = start_reader();
  // With the reader running, the socket is its alone.
  const bool poll_socket = ctx_.owner && !reader_running_;
  while (!stop_.load()) {
    const uint64_t now = tesk_now_us();
    // The wait ends at the earliest repeat or timer, or at the link's next service for an owner,
    // and is capped at kPassMaxWaitUs; a deadline already past gives 0, so ppoll returns at once.
    uint64_t deadline = next_deadline(now);
    if (ctx_.owner && service_next_) deadline = std::min(deadline, service_next_);
    uint64_t wait = deadline > now ? std::min(deadline - now, kPassMaxWaitUs) : 0;
    // A deferred present must not wait longer than kPassDeferredWaitUs to be shown.
    if (video_.present_pending()) wait = std::min(wait, kPassDeferredWaitUs);
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {poll_socket ? ctx_.link->socket() : -1, POLLIN, 0}};
    // Microseconds split into seconds and nanoseconds: 1500000 µs gives 1 s and 500000000 ns.
    timespec ts{time_t(wait / 1000000), long(wait % 1000000) * 1000};
    ppoll(fds, poll_socket ? 2 : 1, &ts, nullptr);
    // Reading the eventfd resets its counter, so the next ppoll blocks again; socket readiness
    // needs no check, since pass reads until the socket is empty.
    if (fds[0].revents & POLLIN) {
      uint64_t count = 0;
      ssize_t r = read(wake_fd_, &count, sizeof count);
      (void)r;
    }
    if (stop_.load()) break;
    pass(tesk_now_us());
  }
  stop_reader();
  thread_end();
}

bool NetClient::start_reader() {
  // Either failure only logs: thread_main then polls the socket from the loop.
  reader_wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (reader_wake_fd_ < 0) {
    vlog("net: no socket reader (%s); the loop reads the socket", strerror(errno));
    return false;
  }
  reader_stop_.store(false);
  try {
    reader_ = std::thread([this] { reader_main(); });
  } catch (...) {
    vlog("net: no socket reader (cannot start a thread); the loop reads the socket");
    close(reader_wake_fd_);
    reader_wake_fd_ = -1;
    return false;
  }
  return true;
}

void NetClient::stop_reader() {
  // A reader that never started leaves nothing to stop or close.
  if (!reader_running_) return;
  reader_stop_.store(true);
  platform::signal_eventfd(reader_wake_fd_);
  if (reader_.joinable()) reader_.join();
  close(reader_wake_fd_);
  reader_wake_fd_ = -1;
  reader_running_ = false;
}

void NetClient::reader_main() {
  int err = 0;
  platform::raise_thread_priority(kNetThreadRtPriority, kNetThreadNice, &err);
  ConnLink *const link = ctx_.link;
  const tesk_socket sock = link->socket();
  uint8_t buf[kDatagramBytes], out[kDatagramBytes];
  while (!reader_stop_.load()) {
    pollfd fds[2] = {{reader_wake_fd_, POLLIN, 0}, {sock, POLLIN, 0}};
    // Blocks with no timeout: only a datagram or stop_reader's signal wakes the reader.
    poll(fds, 2, -1);
    if (fds[0].revents & POLLIN) {
      uint64_t count = 0;
      ssize_t r = read(reader_wake_fd_, &count, sizeof count);
      (void)r;
    }
    bool loop_has_work = false;
    while (!reader_stop_.load()) {
      tesk_rv_endpoint from{};
      uint64_t arrival = 0;
      // Drains every waiting datagram before polling again; a negative result ends the batch.
      const int n = tesk_udp_recv_at(sock, buf, sizeof buf, &from, &arrival);
      if (n < 0) break;
      const uint64_t now = tesk_now_us();
      // The arrival time is clamped to now so no packet seems to come from the future.
      arrival = std::min(arrival, now);
      size_t len = 0;
      if (link->receive(this, ctx_.send_session.load(), buf, size_t(n), from, out, sizeof out, &len)) {
        // Audio handled at once on this thread skips loop_has_work, so audio alone never wakes the
        // loop; everything else goes through the inbox with its arrival time.
        if (audio_at_once(out, len, arrival, now)) continue;
        queue_packet(out, len, arrival);
      }
      // Another screen's packet is in its own inbox; anything else may have
      // given the link an event the loop's service takes up.
      loop_has_work = true;
    }
    if (loop_has_work) wake();
  }
}

void NetClient::publish_clock() {
  // The offset and the synced flag are published through atomics for the threads that read the
  // clock outside the loop.
  clock_offset_.store(ctx_.clock.offset);
  clock_synced_.store(ctx_.clock.synced);
}

uint64_t NetClient::pass(uint64_t now) {
  const uint64_t began = now;
  const bool threaded = ctx_.threaded;
  // Unthreaded passes use the given now throughout, so tests with fake clocks see no real time.
  VideoTiming timing = video_.pass_begun(threaded ? tesk_now_us() : now, stream_.streaming());
  receive_us_ = 0;
  received_ = 0;
  if (ctx_.owner && ctx_.link) {
    // Without a reader this pass reads the socket; with one, the inbox below carries the packets.
    // The link's service then returns its next due time, which thread_main uses.
    if (!reader_running_) now = receive_datagrams(now);
    service_next_ = ctx_.link->service(now);
  }
  now = drain_inbox(now);
  // Audio the reader handed on keeps the stream alive as any packet does.
  if (audio_seen_.exchange(0) && stream_.streaming()) stream_.packet_seen(now);
  stream_.apply_link(now);
  StreamChange change;
  // Window requests are taken only after every received packet, so a stream change applies to the
  // state those packets left.
  if (window_.take_change(&change)) stream_.apply_stream_change(change, now);
  apply_controls(now);
  if (redraw_requested_.exchange(false)) video_.redraw(now, stream_.streaming());
  run_timers(now);
  publish_clock();

  const uint64_t end = threaded ? tesk_now_us() : now;
  // Busy passes are logged at most once a second; the ones between are counted and flagged in the
  // next line.
  if (end - began >= kBusyPassUs) {
    if (last_busy_log_ == 0 || end - last_busy_log_ >= 1000000) {
      if (video_.ready()) timing = video_.take_timing();
      vlog("net: thread busy %.0f ms (receive %.0f ms, %u packets; video decode %.0f ms, gpu wait %.0f ms, "
           "present %.0f ms (max %.0f), deferred presents %u)%s",
           double(end - began) / 1000, double(receive_us_) / 1000, received_, timing.decode_ms,
           timing.gpu_wait_ms, timing.present_ms, timing.present_max_ms, timing.deferred,
           busy_unlogged_ ? " (+ more passes over 25 ms not logged)" : "");
      last_busy_log_ = end;
      busy_unlogged_ = 0;
    } else {
      ++busy_unlogged_;
    }
  }
  return next_deadline(now);
}

uint64_t NetClient::receive_datagrams(uint64_t now) {
  ConnLink *const link = ctx_.link;
  const tesk_socket sock = link->socket();
  if (sock == TESK_INVALID_SOCKET) return now;
  uint8_t buf[kDatagramBytes], out[kDatagramBytes];
  const uint64_t began = tesk_now_us();
  uint64_t t = began;
  // The receive budget bounds how long a flood of datagrams can hold up the rest of the pass;
  // stop_ is checked after every packet.
  for (;;) {
    tesk_rv_endpoint from{};
    uint64_t arrival = 0;
    const int n = tesk_udp_recv_at(sock, buf, sizeof buf, &from, &arrival);
    if (n < 0) break;
    ++received_;
    size_t len = 0;
    t = tesk_now_us();
    // The kernel's arrival time: a backlog must not age the PONGs.
    ctx_.arrival = std::min(arrival, t);
    if (link->receive(this, stream_.session(), buf, size_t(n), from, out, sizeof out, &len))
      handle_packet(out, len, t);
    // ctx_.arrival holds the kernel's time only while its own packet is handled.
    ctx_.arrival = 0;
    if (stop_.load()) break;
    t = tesk_now_us();
    if (t - began >= kReceiveBudgetUs) break;
  }
  receive_us_ = t - began;
  // Fake clocks stand still: never hand back a time before the pass began.
  return std::max(now, t);
}

// Packets of this screen that arrived on the socket owner's thread.
void NetClient::link_packet(const uint8_t *packet, size_t len) {
  // Arrival 0 means unknown. Only the record that makes the inbox non-empty wakes the loop; later
  // ones find a wake already pending.
  if (queue_packet(packet, len, 0)) wake();
}

// An inbox record: the length (2 bytes), the arrival time (8 bytes), the packet.
bool NetClient::queue_packet(const uint8_t *packet, size_t len, uint64_t arrival) {
  // The length must fit the 2-byte field: 1300 (0x514) is stored as 0x14, 0x05. When the inbox is
  // full the packet is dropped, and false also comes back for any record after the first.
  if (len == 0 || len > 0xFFFF) return false;
  uint8_t head[kInboxHeadBytes];
  head[0] = uint8_t(len & 0xFF);
  head[1] = uint8_t(len >> 8);
  // The arrival time is copied in this machine's byte order; only drain_inbox reads it back, in
  // the same process.
  memcpy(head + 2, &arrival, sizeof arrival);
  std::lock_guard<std::mutex> lock(inbox_mutex_);
  if (inbox_.size() + sizeof head + len > kInboxMaxBytes) return false;
  const bool was_empty = inbox_.empty();
  inbox_.insert(inbox_.end(), head, head + sizeof head);
  inbox_.insert(inbox_.end(), packet, packet + len);
  return was_empty;
}

uint64_t NetClient::drain_inbox(uint64_t now) {
  {
    std::lock_guard<std::mutex> lock(inbox_mutex_);
    if (inbox_.empty()) return now;
    // The swap leaves producers an empty inbox and lets the records be handled without the lock;
    // inbox_spare_ was cleared by the previous drain.
    inbox_.swap(inbox_spare_);
  }
  const std::vector<uint8_t> &b = inbox_spare_;
  size_t at = 0;
  while (at + kInboxHeadBytes <= b.size()) {
    const size_t len = size_t(b[at]) | (size_t(b[at + 1]) << 8);
    // Records are written whole under the lock, so a short tail only stops the walk.
    if (at + kInboxHeadBytes + len > b.size()) break;
    uint64_t arrival = 0;
    memcpy(&arrival, b.data() + at + 2, sizeof arrival);
    ctx_.arrival = arrival;
    handle_packet(b.data() + at + kInboxHeadBytes, len, now);
    ctx_.arrival = 0;
    at += kInboxHeadBytes + len;
    now = ctx_.later(now);
  }
  // clear keeps the buffer's capacity for the next swap.
  inbox_spare_.clear();
  return now;
}

// The link calls these from its own thread: the stream records the event and the loop acts on it
// in its next pass.
void NetClient::link_session(uint32_t session, int32_t path_kind) {
  stream_.link_session(session, path_kind);
  wake();
}

void NetClient::link_path(int32_t path_kind) {
  stream_.link_path(path_kind);
  wake();
}

void NetClient::link_note() {
  stream_.link_note();
  wake();
}

void NetClient::request_redraw() {
  redraw_requested_.store(true);
  wake();
}

void NetClient::set_stats_visible(bool visible) {
  ctx_.stats_visible.store(visible);
  wake();
}

// ControlRepeats only stores the wish; the wake lets the next pass apply it.
void NetClient::set_bitrate(uint32_t kbps) {
  controls_.set_bitrate(kbps);
  wake();
}

void NetClient::set_host_audio(bool on) {
  controls_.set_host_audio(on);
  wake();
}

void NetClient::change_stream(uint16_t max_width, uint16_t max_height, uint16_t fps, uint8_t display_mode,
                              const std::u16string &message) {
  window_.request_change(StreamChange{max_width, max_height, fps, display_mode, message});
  wake();
}

std::u16string NetClient::status_text() const { return window_.status(); }

StreamInfo NetClient::stream_info() const { return window_.stream_info(); }

void NetClient::take_cursor_update(CursorUpdate *out) { window_.take_cursor_update(out); }

void NetClient::host_cursor(uint16_t *x, uint16_t *y, bool *visible) const { window_.host_cursor(x, y, visible); }

void NetClient::send_event(const tesk_input_event &event) {
  const uint32_t session = ctx_.stream_session.load();
  if (session == 0) return;
  uint8_t buf[kInputPacketBytes];
  size_t len = 0;
  {
    // Push and encode share the lock, so concurrent callers cannot interleave them; the packet is
    // sent after the lock is released.
    std::lock_guard<std::mutex> lock(ctx_.input_mutex);
    if (!ctx_.input.push(event)) vlog("net: input queue full, event dropped");
    len = ctx_.input.encode(buf, sizeof buf, session);
  }
  if (len) ctx_.send_plain(buf, len);
  // The time is stamped even when nothing encoded.
  ctx_.last_input_send.store(tesk_now_us());
}

void NetClient::send_mouse_abs(uint16_t x, uint16_t y) {
  const uint32_t session = ctx_.stream_session.load();
  if (session == 0) return;
  // fetch_add gives each call its own sequence number, even when several threads send at once.
  const uint32_t seq = ctx_.mouse_seq.fetch_add(1) + 1;
  uint8_t buf[TESK_MOUSE_ABS_SIZE];
  tesk_header h{TESK_PKT_MOUSE_ABS, 0, session};
  const size_t len = tesk_encode_mouse_abs(buf, sizeof buf, &h, seq, x, y);
  if (len) ctx_.send_plain(buf, len);
}
