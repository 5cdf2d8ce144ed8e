// The life of a screen's stream: taking over link sessions, HELLO and
// HELLO_ACK, starting, ending, losing and changing a stream, and the status
// shown while none runs.
#include "session/net/stream_state.h"

#include <algorithm>

#include "session/link/display_text.h"
#include "system/log/client_log.h"
#include "system/text.h"

namespace {

// Every codec value other than TESK_CODEC_H264 is named HEVC, the same folding start_session
// applies to the ack's codec.
const char *codec_name(int codec) { return codec == TESK_CODEC_H264 ? "H.264" : "HEVC"; }

// Only 1 and 2 have names; 0 and any other value log as unknown.
const char *os_name(uint8_t os) { return os == 1 ? "macOS" : os == 2 ? "Windows" : "OS unknown"; }

}  // namespace

// When client_log_path() gives an empty path the text names the bare "client.log", so the text
// names some log file in both cases.
std::u16string video_init_failed_text() {
  const std::string path = client_log_path();
  return u"Video initialization failed (see " + to_wide(path.empty() ? std::string("client.log") : path) + u").";
}

StreamState::StreamState(NetContext *context, WindowSnapshot *window, VideoReceiver *video, CursorReceiver *cursor,
                         ControlRepeats *controls)
    : ctx_(context), window_(window), video_(video), cursor_(cursor), controls_(controls) {}

// The kind is stored before the session, and apply_link swaps the session out before loading the
// kind, so a session it sees comes with its kind. A second call before apply_link replaces the
// first, and a session of 0 reads as nothing pending.
void StreamState::link_session(uint32_t session, int32_t path_kind) {
  pending_kind_.store(path_kind);
  pending_session_.store(session);
}

// The kind is stored before the flag for the same reason as in link_session; several changes
// before apply_link leave only the last kind.
void StreamState::link_path(int32_t path_kind) {
  event_kind_.store(path_kind);
  path_changed_.store(true);
}

void StreamState::link_note() { note_pending_.store(true); }

// waiting_since_ decides in wait_status when "Connecting to" turns into "Can't reach",
// kReachTextAfterUs later.
void StreamState::begin_wait(uint64_t now) { waiting_since_ = now; }

// A codec the sink cannot set up stops the screen before any HELLO and leaves its fatal text in
// place; otherwise the waiting text shows at once, forced past the once-a-second timer.
void StreamState::thread_begun(uint64_t now) {
  if (!video_->init(ctx_->options.codec)) {
    state_ = kStopped;
    set_status(video_init_failed_text(), true);
  }
  if (state_ == kWaiting) wait_status(now, true);
}

// The three stored events are taken in a fixed order: new session, then path change, then note.
// When a session and a path change land in the same pass, both apply and the change's kind
// replaces the session's.
void StreamState::apply_link(uint64_t now) {
  const NetOptions &o = ctx_->options;
  // exchange(0) takes and clears in one step, so a session the link stores after this point is
  // picked up on the next pass and is not lost.
  const uint32_t pending = pending_session_.exchange(0);
  if (pending) {
    link_session_ = pending;
    path_kind_ = pending_kind_.load();
    ctx_->send_session.store(pending);
    vlog("net: screen %u has session %08x (%s)", unsigned(o.screen), pending, tesk_path_name(path_kind_));
    // A stopped screen only records the session. A streaming one ends its stream first with an
    // empty text, and a waiting one just restarts. next_hello_ = now makes the hello_tick below
    // send at once at the fast interval.
    if (state_ != kStopped) {
      if (state_ == kStreaming) end_session(u"", now);
      state_ = kWaiting;
      next_hello_ = now;
      hello_interval_ = kHelloIntervalUs;
      const LinkStatus ls = ctx_->link->status();
      // The link's own label is used while it reports connected, otherwise a label built from the
      // path kind alone.
      const std::u16string label = ls.connected ? ls.label : path_label(path_kind_, nullptr);
      set_status(u"Connected (" + label + u"). Starting the stream\u2026", false);
      hello_tick(now);
    }
  }
  if (path_changed_.exchange(false)) {
    path_kind_ = event_kind_.load();
    // A kind of 0 never asks again. Example: a stream set up with hello_datagram_ 1400 on a path
    // that now allows 1200 sends new HELLOs at once, at most kHelloAgainTries of them.
    if (state_ == kStreaming && path_kind_ != 0 && tesk_path_max_datagram(path_kind_) < int(hello_datagram_)) {
      vlog("net: screen %u path %s: HELLO again with max_datagram %u", unsigned(o.screen), tesk_path_name(path_kind_),
           unsigned(tesk_path_max_datagram(path_kind_)));
      hello_again_ = true;
      hello_again_sent_ = 0;
      next_hello_ = now;
    }
    // Any path change makes a ping due at once, streaming or not.
    ctx_->next_ping = now;
  }
  if (note_pending_.exchange(false)) {
    // Only the owning screen acts on unpairing, and only while waiting: a running stream goes on,
    // and a stopped screen keeps its own text.
    if (ctx_->owner && ctx_->link->not_paired()) {
      if (state_ != kStreaming && state_ != kStopped) {
        state_ = kStopped;
        ctx_->not_paired.store(true);
        set_status(u"This PC isn't paired with the host any more. Remove it from the list and add it again.", true);
      }
    } else if (state_ == kWaiting && link_session_ == 0) {
      // A note while waiting without a session is forced through, so a new hint from the link
      // shows without waiting for the timer.
      wait_status(now, true);
    }
  }
}

void StreamState::hello_tick(uint64_t now) {
  // The next HELLO is scheduled before the retry cap is checked, so giving up does not leave a
  // HELLO due in this pass.
  if (link_session_ == 0 || now < next_hello_) return;
  next_hello_ = now + hello_interval_;
  const NetOptions &o = ctx_->options;
  if (hello_again_) {
    // A host whose answers never fit the new path is not asked for ever.
    if (hello_again_sent_ >= kHelloAgainTries) {
      vlog("net: screen %u: no fitting HELLO_ACK after %d HELLOs, keeping the stream", unsigned(o.screen),
           int(hello_again_sent_));
      hello_again_ = false;
      return;
    }
    ++hello_again_sent_;
  }
  tesk_hello hello{};
  hello.max_width = o.max_width;
  hello.max_height = o.max_height;
  hello.frame_rate = o.fps;
  hello.bitrate_kbps = o.kbps;
  // The datagram size comes from the current path and is kept in hello_datagram_. apply_link
  // compares later paths with it, and on_hello_ack compares the host's answer with it.
  hello.max_datagram = uint16_t(tesk_path_max_datagram(path_kind_));
  hello.codec = o.codec;
  hello.audio = (o.screen == 0 && o.audio) ? 1 : 0;
  hello.display_mode = o.display_mode;
  // A screen index above 3 is asked for as screen 0.
  hello.screen_index = o.screen > 3 ? 0 : o.screen;
  hello.flag = 1;
  // The bitrate asked for is kept so start_session can pass it to the control repeats together
  // with the ack.
  hello_kbps_ = hello.bitrate_kbps;
  hello_datagram_ = hello.max_datagram;
  uint8_t buf[TESK_HELLO_SIZE];
  tesk_header h{TESK_PKT_HELLO, 0, link_session_};
  const size_t len = tesk_encode_hello(buf, sizeof buf, &h, &hello);
  // A zero encode length or a null link sends nothing, and the next try still comes one
  // hello_interval_ later.
  if (len && ctx_->link) ctx_->link->send(link_session_, buf, len);
}

void StreamState::on_hello_ack(const tesk_header &h, const uint8_t *packet, size_t len, uint64_t now) {
  if (state_ == kStopped) return;
  tesk_hello_ack ack{};
  if (tesk_decode_hello_ack(packet, len, &ack) != 0) return;
  // While streaming, only an OK answer to a HELLO sent after a path change counts, and only if its
  // datagram fits. With hello_datagram_ 1200, a max_datagram of 1176 (1199) passes, 1177 (1200) is
  // ignored, and 0 skips the check.
  if (state_ == kStreaming) {
    if (!hello_again_ || ack.status != TESK_HELLO_OK) return;
    if (ack.max_datagram != 0 && uint32_t(ack.max_datagram) + 23 >= hello_datagram_) return;
    // A fitting ack restarts the stream in place through start_session, without end_session.
    if (h.session != 0 && ack.width != 0 && ack.height != 0) start_session(h, ack, now);
    return;
  }
  switch (ack.status) {
    case TESK_HELLO_OK:
      if (h.session != 0 && ack.width != 0 && ack.height != 0) start_session(h, ack, now);
      return;
    case TESK_HELLO_REJECTED:
      state_ = kStopped;
      ctx_->not_paired.store(true);
      set_status(u"The host rejected this PC. Remove it from the list and add it again.", true);
      return;
    case TESK_HELLO_INCOMPATIBLE:
      state_ = kStopped;
      set_status(u"The host runs an incompatible ZaviZuviru version.", true);
      return;
    default:
      // Busy and every other status slow HELLOs to once a second. The text is posted only on the
      // first such ack; later ones change nothing until end_session or a new session brings back
      // the fast interval.
      if (hello_interval_ == kHelloBusyIntervalUs) return;
      hello_interval_ = kHelloBusyIntervalUs;
      next_hello_ = now + kHelloBusyIntervalUs;
      set_status(ctx_->options.screen != 0
                     ? u"The host did not accept this screen (busy, or it does not support additional screens). "
                       u"Retrying\u2026"
                     : u"The host is busy with another client. Retrying\u2026",
                 false);
  }
}

// The sink is set up again only when needed. Before any stream has a size, that is when the codec
// differs from the receiver's. After that, it is when size or codec differ: a first HEVC 1920x1080
// ack on an HEVC sink keeps it, and a later 2560x1440 ack re-initializes it.
void StreamState::start_session(const tesk_header &h, const tesk_hello_ack &ack_in, uint64_t now) {
  const NetOptions &o = ctx_->options;
  tesk_hello_ack ack = ack_in;
  ack.codec = ack.codec == TESK_CODEC_H264 ? TESK_CODEC_H264 : TESK_CODEC_HEVC;
  ack_ = ack;
  const bool sized = stream_w_ != 0 || stream_h_ != 0;
  const int32_t codec = video_->codec();
  if ((!sized && ack.codec != codec) ||
      (sized && (ack.width != stream_w_ || ack.height != stream_h_ || ack.codec != codec))) {
    vlog("net: re-initializing video for %s %ux%u", codec_name(ack.codec), unsigned(ack.width), unsigned(ack.height));
    if (!video_->init(ack.codec)) {
      state_ = kStopped;
      set_status(video_init_failed_text(), true);
      return;
    }
  }
  stream_w_ = ack.width;
  stream_h_ = ack.height;

  // The receiver, clock, loss timer, ping and cursor are reset before state_ turns to streaming
  // and before the window and controls hear of the stream.
  video_->stream_started(ack.frame_rate, now);
  ctx_->clock.reset();
  last_packet_ = now;
  ctx_->next_ping = now;
  cursor_->stream_started();
  state_ = kStreaming;

  controls_->stream_started(ack, hello_kbps_, now);
  {
    // The input state is guarded by input_mutex, so it is reset under the lock.
    std::lock_guard<std::mutex> lock(ctx_->input_mutex);
    ctx_->input.reset();
  }
  ctx_->mouse_seq.store(0);
  window_->stream_started(StreamInfo{ack.width, ack.height, ack.frame_rate, ack.codec});
  ctx_->host_os.store(ack.host_os);
  // Once stream_session is nonzero, set_status stops putting texts on the picture. It stays so
  // until end_session.
  ctx_->stream_session.store(h.session);
  hello_again_ = false;

  controls_->start_pair_back(now);
  if (ctx_->clipboard) {
    const uint32_t payload = uint32_t(tesk_path_payload(path_kind_));
    uint32_t datagram = ack.max_datagram;
    // 0 means the whole path payload, and anything at or above it is cut to it. Example with
    // payload 1200: ack 0 or 1500 gives 1200, ack 40 is raised to 64.
    if (datagram == 0 || datagram >= payload) datagram = payload;
    datagram = std::max<uint32_t>(datagram, 64);
    ConnLink *link = ctx_->link;
    std::atomic<uint32_t> *send_session = &ctx_->send_session;
    // The callback loads send_session at each send, so clipboard data follows a later link session
    // instead of keeping the current one.
    ctx_->clipboard->session_up(h.session, datagram, [link, send_session](const uint8_t *p, size_t n) {
      if (n && link) link->send(send_session->load(), p, n);
    });
  }
  cursor_->post_cursor();
  vlog("net: screen %u session %08x: %s %ux%u @ %u fps, %u kbps, datagram %u, path %s, host %s", unsigned(o.screen),
       h.session, codec_name(ack.codec), unsigned(ack.width), unsigned(ack.height), unsigned(ack.frame_rate),
       unsigned(ack.bitrate_kbps), unsigned(ack.max_datagram), tesk_path_name(path_kind_), os_name(ack.host_os));
  // The overlay is cleared directly, because the empty status below no longer reaches the picture
  // now that stream_session is set.
  video_->clear_overlay();
  set_status(u"", false);
  ctx_->post(platform::kMsgStream);
}

// The clipboard hears the old stream session before it is cleared. Because stream_session is 0 by
// the time set_status runs, the text also goes on the picture. HELLOs are due at once on the same
// link session.
void StreamState::end_session(const std::u16string &text, uint64_t now) {
  if (ctx_->clipboard) ctx_->clipboard->session_down(ctx_->stream_session.load());
  ctx_->stream_session.store(0);
  state_ = kWaiting;
  next_hello_ = now;
  hello_interval_ = kHelloIntervalUs;
  window_->reset_cursor();
  cursor_->stream_ended();
  cursor_->post_cursor();
  set_status(text, false);
}

// Unlike end_session, this hands the link session back. With link_session_ 0, run_timers shows
// waiting texts instead of sending HELLOs until apply_link takes a new session. The first waiting
// text comes one kWaitStatusEveryUs later, so the loss text stays up until then.
void StreamState::lose_session(const std::u16string &text, uint64_t now) {
  end_session(text, now);
  hello_again_ = false;
  if (ctx_->link) ctx_->link->renew_session(ctx_->user, link_session_);
  link_session_ = 0;
  ctx_->send_session.store(0);
  waiting_since_ = now;
  next_wait_status_ = now + kWaitStatusEveryUs;
}

// A stopped screen keeps the new values in its options but does not restart. Otherwise the stream
// ends with the change's message, and hello_tick sends at once if a link session exists.
void StreamState::apply_stream_change(const StreamChange &change, uint64_t now) {
  NetOptions &o = ctx_->options;
  o.max_width = change.max_width;
  o.max_height = change.max_height;
  o.fps = change.fps;
  o.display_mode = change.display_mode;
  vlog("net: stream change -> max %ux%u @ %u fps, display mode %u", unsigned(o.max_width), unsigned(o.max_height),
       unsigned(o.fps), unsigned(o.display_mode));
  if (state_ == kStopped) return;
  end_session(change.message, now);
  hello_tick(now);
}

// The timer moves on even when nothing is shown, so unforced calls act at most once per
// kWaitStatusEveryUs. An unchanged text is not posted again.
void StreamState::wait_status(uint64_t now, bool forced) {
  if (!forced && now < next_wait_status_) return;
  next_wait_status_ = now + kWaitStatusEveryUs;
  if (state_ != kWaiting || link_session_ != 0) return;
  const NetOptions &o = ctx_->options;
  const std::u16string name = o.display_name.empty() ? u"the host" : o.display_name;
  std::u16string text = now - waiting_since_ <= kReachTextAfterUs ? u"Connecting to " + name + u"\u2026"
                                                                  : u"Can't reach " + name + u" yet. Still trying\u2026";
  if (ctx_->link) {
    const std::u16string hint = ctx_->link->hint();
    if (!hint.empty()) text += u" (" + hint + u")";
  }
  if (text == waiting_text_) return;
  waiting_text_ = text;
  set_status(text, false);
}

// The window gets every text, and fatal posts kMsgFatal instead of kMsgStatus. The picture shows
// the text only while no stream session runs.
void StreamState::set_status(const std::u16string &text, bool fatal) {
  window_->set_status(text);
  vlog("status: %s", to_utf8(text).c_str());
  ctx_->post(fatal ? platform::kMsgFatal : platform::kMsgStatus);
  if (ctx_->stream_session.load() == 0) video_->show_status(text);
}

// Returns true only while streaming and not yet lost. Example: with the last packet at t, loss
// fires on the first pass after t+3000000 µs.
bool StreamState::run_timers(uint64_t now) {
  if (state_ == kStopped) return false;
  if (state_ == kWaiting) {
    if (link_session_) hello_tick(now);
    else wait_status(now, false);
    return false;
  }
  if (now - last_packet_ > kStreamLossUs) {
    lose_session(u"Connection lost. Reconnecting\u2026", now);
    return false;
  }
  if (hello_again_) hello_tick(now);
  return true;
}

// Stopped passes wait kPassMaxWaitUs, and waiting has a single deadline, the next HELLO or waiting
// text. While streaming the +1 matches run_timers' strict greater-than, so the deadline falls on
// the first moment loss can fire.
uint64_t StreamState::next_deadline(uint64_t now, bool *final) const {
  *final = true;
  if (state_ == kStopped) return now + kPassMaxWaitUs;
  if (state_ == kWaiting) return link_session_ ? next_hello_ : next_wait_status_;
  *final = false;
  uint64_t d = std::min(ctx_->next_ping, last_packet_ + kStreamLossUs + 1);
  if (hello_again_) d = std::min(d, next_hello_);
  return d;
}
