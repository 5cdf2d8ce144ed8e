// NetClient: the life of a screen's stream: taking over link sessions, HELLO
// and HELLO_ACK, starting, ending, losing and changing a stream, and the
// status shown while none runs.
#include <algorithm>

#include "system/log/client_log.h"
#include "session/link/display_text.h"
#include "session/net/net_client.h"
#include "system/combined.h"
#include "system/text.h"

namespace {

// Any value other than H.264 is named HEVC, as start_session turns any other codec into HEVC.
const char *codec_name(int codec) { return codec == TESK_CODEC_H264 ? "H.264" : "HEVC"; }

const char *os_name(uint8_t os) { return os == 1 ? "macOS" : os == 2 ? "Windows" : "OS unknown"; }

}  // namespace

// Each pending flag is taken with exchange, so a link callback that stores between passes is
// handled once, in the next pass.
void NetClient::apply_link(uint64_t now) {
  const uint32_t pending = pending_session_.exchange(0);
  if (pending) {
    st_.link_session = pending;
    st_.path_kind = pending_kind_.load();
    send_session_.store(pending);
    vlog("net: screen %u has session %08x (%s)", unsigned(options_.screen), pending, tesk_path_name(st_.path_kind));
    // A new link session ends a running stream and restarts HELLO at the base interval. A stopped
    // client only records the session.
    if (st_.state != kStopped) {
      if (st_.state == kStreaming) end_session(u"", now);
      st_.state = kWaiting;
      st_.next_hello = now;
      st_.hello_interval = kHelloIntervalUs;
      const LinkStatus ls = link_->status();
      // The label is the link's own while it reports connected; otherwise it is derived from the
      // path kind.
      const std::u16string label = ls.connected ? ls.label : path_label(st_.path_kind, nullptr);
      set_status(u"Connected (" + label + u"). Starting the stream\u2026", false);
      hello_tick(now);
    }
  }
  if (path_changed_.exchange(false)) {
    st_.path_kind = event_kind_.load();
    // The stream keeps running, but when the new path carries less than the last HELLO announced,
    // HELLO is asked again. For example, HELLO announced 1400 and the path allows 1200.
    if (st_.state == kStreaming && st_.path_kind != 0 &&
        tesk_path_max_datagram(st_.path_kind) < int(st_.hello_datagram)) {
      vlog("net: screen %u path %s: HELLO again with max_datagram %u", unsigned(options_.screen),
           tesk_path_name(st_.path_kind), unsigned(tesk_path_max_datagram(st_.path_kind)));
      st_.hello_again = true;
      st_.hello_again_sent = 0;
      st_.next_hello = now;
    }
    // The next timer run pings at once, so the clock sync measures the new path.
    st_.next_ping = now;
  }
  if (note_pending_.exchange(false)) {
    // Only the owning screen checks pairing, and a running stream is not interrupted by it.
    if (owner_ && link_->not_paired()) {
      if (st_.state != kStreaming && st_.state != kStopped) {
        st_.state = kStopped;
        not_paired_.store(true);
        set_status(u"This PC isn't paired with the host any more. Remove it from the list and add it again.", true);
      }
    } else if (st_.state == kWaiting && st_.link_session == 0) {
      wait_status(now, true);
    }
  }
}

void NetClient::hello_tick(uint64_t now) {
  if (st_.link_session == 0 || now < st_.next_hello) return;
  // The next HELLO is scheduled before the hello_again checks, so giving up still advances the
  // deadline.
  st_.next_hello = now + st_.hello_interval;
  if (st_.hello_again) {
    // A host whose answers never fit the new path is not asked for ever.
    if (st_.hello_again_sent >= kHelloAgainTries) {
      vlog("net: screen %u: no fitting HELLO_ACK after %d HELLOs, keeping the stream", unsigned(options_.screen),
           int(st_.hello_again_sent));
      st_.hello_again = false;
      return;
    }
    ++st_.hello_again_sent;
  }
  tesk_hello hello{};
  hello.max_width = options_.max_width;
  hello.max_height = options_.max_height;
  hello.frame_rate = options_.fps;
  hello.bitrate_kbps = options_.kbps;
  hello.max_datagram = uint16_t(tesk_path_max_datagram(st_.path_kind));
  hello.codec = options_.codec;
  // Only screen 0 asks for audio.
  hello.audio = (options_.screen == 0 && options_.audio) ? 1 : 0;
  hello.display_mode = options_.display_mode;
  // Screen numbers above 3 ask for screen 0.
  hello.screen_index = options_.screen > 3 ? 0 : options_.screen;
  hello.flag = 1;
  // Kept for later: start_session learns the host default when hello_kbps is 0, and on_hello_ack
  // and apply_link compare against hello_datagram.
  st_.hello_kbps = hello.bitrate_kbps;
  st_.hello_datagram = hello.max_datagram;
  uint8_t buf[TESK_HELLO_SIZE];
  tesk_header h{TESK_PKT_HELLO, 0, st_.link_session};
  const size_t len = tesk_encode_hello(buf, sizeof buf, &h, &hello);
  // HELLO goes out on the link session, since no stream session exists yet.
  if (len && link_) link_->send(st_.link_session, buf, len);
}

void NetClient::on_hello_ack(const tesk_header &h, const uint8_t *packet, size_t len, uint64_t now) {
  if (st_.state == kStopped) return;
  tesk_hello_ack ack{};
  if (tesk_decode_hello_ack(packet, len, &ack) != 0) return;
  // While streaming, only an OK answer to a HELLO-again restarts the stream, and only when its
  // datagram fits. With hello_datagram 1200, an ack of 1177 gives 1200 and is ignored, while 1176
  // gives 1199 and is taken. A zero max_datagram is always taken.
  if (st_.state == kStreaming) {
    if (!st_.hello_again || ack.status != TESK_HELLO_OK) return;
    if (ack.max_datagram != 0 && uint32_t(ack.max_datagram) + 23 >= st_.hello_datagram) return;
    if (h.session != 0 && ack.width != 0 && ack.height != 0) start_session(h, ack, now);
    return;
  }
  switch (ack.status) {
    case TESK_HELLO_OK:
      if (h.session != 0 && ack.width != 0 && ack.height != 0) start_session(h, ack, now);
      return;
    case TESK_HELLO_REJECTED:
      st_.state = kStopped;
      not_paired_.store(true);
      set_status(u"The host rejected this PC. Remove it from the list and add it again.", true);
      return;
    case TESK_HELLO_INCOMPATIBLE:
      st_.state = kStopped;
      set_status(u"The host runs an incompatible ZaviZuviru version.", true);
      return;
    default:
      // The first busy answer switches to the busy interval and posts the status. Later busy
      // answers return here, so the status is not posted again.
      if (st_.hello_interval == kHelloBusyIntervalUs) return;
      st_.hello_interval = kHelloBusyIntervalUs;
      st_.next_hello = now + kHelloBusyIntervalUs;
      set_status(options_.screen != 0
                     ? u"The host did not accept this screen (busy, or it does not support additional screens). "
                       u"Retrying\u2026"
                     : u"The host is busy with another client. Retrying\u2026",
                 false);
  }
}

void NetClient::start_session(const tesk_header &h, const tesk_hello_ack &ack_in, uint64_t now) {
  tesk_hello_ack ack = ack_in;
  // Any codec other than H.264 is treated as HEVC from here on.
  ack.codec = ack.codec == TESK_CODEC_H264 ? TESK_CODEC_H264 : TESK_CODEC_HEVC;
  st_.ack = ack;
  // Video is reinitialized when no size is known yet and the codec differs, or when the size or
  // codec changed. If init fails, the client stops.
  const bool sized = st_.stream_w != 0 || st_.stream_h != 0;
  if ((!sized && ack.codec != st_.video_codec) ||
      (sized && (ack.width != st_.stream_w || ack.height != st_.stream_h || ack.codec != st_.video_codec))) {
    vlog("net: re-initializing video for %s %ux%u", codec_name(ack.codec), unsigned(ack.width), unsigned(ack.height));
    if (!video_ || !video_->init(ack.codec)) {
      st_.video_codec = 0;
      st_.state = kStopped;
      set_status(video_init_failed_text(), true);
      return;
    }
    st_.video_codec = ack.codec;
  }
  st_.stream_w = ack.width;
  st_.stream_h = ack.height;

  // A fresh reassembler for each stream keeps shards of the old stream out of the new one.
  tesk_reassembler_destroy(st_.reassembler);
  st_.reassembler = tesk_reassembler_create(kReassemblerBytes);
  st_.waiting_keyframe = true;
  st_.last_keyframe_request = now;
  st_.last_redraw = 0;
  st_.held = false;
  st_.base_completed = st_.base_skipped = st_.base_accepted = st_.base_recovered = st_.base_rejected = 0;
  st_.clock.reset();
  st_.stats.reset();
  st_.last_packet = now;
  st_.next_overlay = now + kOverlayEveryUs;
  st_.next_ping = now;
  st_.next_stats = now + kClientStatsEveryUs;
  if (cursor_) cursor_->reset();
  st_.shape_id = 0;
  st_.visible = st_.position_known = false;
  st_.shape_seen_at = st_.last_shape_request = 0;
  st_.state = kStreaming;

  // The host default is learned only from an answer to a HELLO that asked for 0 kbps. For example,
  // with kbps 0 and an ack of 20000, the target is 20000, equal to the ack, so no bitrate control
  // is sent. A mismatch repeats the control kControlSends times, starting now.
  if (st_.hello_kbps == 0) st_.host_default_kbps = ack.bitrate_kbps;
  st_.target_kbps = options_.kbps ? options_.kbps : st_.host_default_kbps;
  st_.bitrate_sends = 0;
  if (st_.target_kbps != 0 && ack.bitrate_kbps != 0 && ack.bitrate_kbps != st_.target_kbps) {
    st_.bitrate_sends = kControlSends;
    st_.next_bitrate = now;
  }
  st_.audio_sends = 0;
  st_.last_audio_control = 0;
  // With host audio switched off while audio is wanted on screen 0, the off control is repeated to
  // the new stream.
  if (!host_audio_.load() && options_.audio && options_.screen == 0) {
    st_.audio_sends = kControlSends;
    st_.next_audio_control = now;
  }
  {
    // Under the lock, because the UI thread queues input into the same queue.
    std::lock_guard<std::mutex> lock(input_mutex_);
    input_.reset();
  }
  mouse_seq_.store(0);
  {
    // The window state is reset under the window lock, which the UI thread reads it under.
    std::lock_guard<std::mutex> lock(window_mutex_);
    cursor_images_.clear();
    cursor_reset_ = true;
    cursor_shape_ = 0;
    cursor_x_ = cursor_y_ = 0;
    cursor_visible_ = false;
    info_ = StreamInfo{ack.width, ack.height, ack.frame_rate, ack.codec};
  }
  host_os_.store(ack.host_os);
  // stream_session is stored after the stream state is set up; handle_packet and the reader accept
  // this session's packets only once it is nonzero.
  stream_session_.store(h.session);
  st_.hello_again = false;

  // pair_started limits two-way pairing to the first stream of screen 0.
  if (options_.screen == 0 && options_.pair_both_ways && !st_.pair_started) {
    st_.pair_started = true;
    combined::pair_back_authorize(options_.host_key, options_.host_name);
    st_.pair_active = true;
    st_.pair_answered = st_.pair_accepted = st_.pair_done = false;
    st_.pair_sends = 0;
    st_.next_pair = now;
    vlog("net: two-way pairing: authorizing the host as a client of this PC, sending PAIR_BACK");
  }
  if (clipboard_) {
    const uint32_t payload = uint32_t(tesk_path_payload(st_.path_kind));
    uint32_t datagram = ack.max_datagram;
    // The datagram is the ack's when it is nonzero and below the path payload, else the payload,
    // and never below 64. With a payload of 1200: an ack of 0 gives 1200, 1400 gives 1200, and 40
    // gives 64.
    if (datagram == 0 || datagram >= payload) datagram = payload;
    datagram = std::max<uint32_t>(datagram, 64);
    ConnLink *link = link_;
    std::atomic<uint32_t> *send_session = &send_session_;
    // The lambda reads send_session at each send, so clipboard packets follow later session
    // changes.
    clipboard_->session_up(h.session, datagram, [link, send_session](const uint8_t *p, size_t n) {
      if (n && link) link->send(send_session->load(), p, n);
    });
  }
  post_cursor();
  vlog("net: screen %u session %08x: %s %ux%u @ %u fps, %u kbps, datagram %u, path %s, host %s",
       unsigned(options_.screen), h.session, codec_name(ack.codec), unsigned(ack.width), unsigned(ack.height),
       unsigned(ack.frame_rate), unsigned(ack.bitrate_kbps), unsigned(ack.max_datagram),
       tesk_path_name(st_.path_kind), os_name(ack.host_os));
  st_.overlay.clear();
  if (st_.video_codec && video_) video_->set_overlay_text(st_.overlay);
  // An empty status clears the text shown while no stream runs.
  set_status(u"", false);
  post(platform::kMsgStream);
}

void NetClient::end_session(const std::u16string &text, uint64_t now) {
  // The clipboard is told with the old session before it is zeroed.
  if (clipboard_) clipboard_->session_down(stream_session_.load());
  // A zero session makes handle_packet drop this stream's remaining packets.
  stream_session_.store(0);
  st_.state = kWaiting;
  // The next HELLO is due at once, so hello_tick can restart the stream in the same pass.
  st_.next_hello = now;
  st_.hello_interval = kHelloIntervalUs;
  {
    std::lock_guard<std::mutex> lock(window_mutex_);
    cursor_reset_ = true;
  }
  st_.shape_id = 0;
  st_.visible = false;
  post_cursor();
  set_status(text, false);
}

void NetClient::lose_session(const std::u16string &text, uint64_t now) {
  end_session(text, now);
  st_.hello_again = false;
  // The link session is handed back for renewal and zeroed, so hello_tick sends nothing until
  // apply_link takes up a new one.
  if (link_) link_->renew_session(this, st_.link_session);
  st_.link_session = 0;
  send_session_.store(0);
  // This starts the wait clock that decides between the connecting text and the can't-reach text.
  st_.waiting_since = now;
  st_.next_wait_status = now + kWaitStatusEveryUs;
}

void NetClient::apply_stream_change(uint64_t now) {
  std::u16string message;
  {
    // The UI thread writes the change values under the window lock, so they are copied under it.
    std::lock_guard<std::mutex> lock(window_mutex_);
    options_.max_width = change_w_;
    options_.max_height = change_h_;
    options_.fps = change_fps_;
    options_.display_mode = change_mode_;
    message = change_message_;
  }
  vlog("net: stream change -> max %ux%u @ %u fps, display mode %u", unsigned(options_.max_width),
       unsigned(options_.max_height), unsigned(options_.fps), unsigned(options_.display_mode));
  // A stopped client keeps the new options but does not restart.
  if (st_.state == kStopped) return;
  end_session(message, now);
  hello_tick(now);
}

void NetClient::wait_status(uint64_t now, bool forced) {
  // Rate-limited to once per kWaitStatusEveryUs unless forced.
  if (!forced && now < st_.next_wait_status) return;
  st_.next_wait_status = now + kWaitStatusEveryUs;
  // Text is only made while waiting without a link session.
  if (st_.state != kWaiting || st_.link_session != 0) return;
  const std::u16string name = options_.display_name.empty() ? u"the host" : options_.display_name;
  std::u16string text = now - st_.waiting_since <= kReachTextAfterUs
                            ? u"Connecting to " + name + u"\u2026"
                            : u"Can't reach " + name + u" yet. Still trying\u2026";
  if (link_) {
    const std::u16string hint = link_->hint();
    if (!hint.empty()) text += u" (" + hint + u")";
  }
  // The status is posted only when the text changed.
  if (text == st_.waiting_text) return;
  st_.waiting_text = text;
  set_status(text, false);
}
