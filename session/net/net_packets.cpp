// NetClient: packets of a running stream (video, audio, cursor, pongs, acks,
// clipboard, pair-back), the timers, the statistics overlay and report, and
// the control packets it sends.
#include <algorithm>
#include <cstdlib>

#include "system/log/client_log.h"
#include "session/net/frame_shedding.h"
#include "session/net/net_client.h"
#include "system/combined.h"
#include "system/text.h"

namespace {

// Completed cursor images the window has not taken yet, at most.
constexpr size_t kPendingCursorImages = 64;

// A measurement trace for tests and benchmarks, not a setting: with
// ZZ_TRACE_FRAMES set, every frame shown is logged with its latency.
bool frame_trace_on() {
  static const bool on = std::getenv("ZZ_TRACE_FRAMES") != nullptr;
  return on;
}

// The same for sound, with ZZ_TRACE_AUDIO: every 100 ms, the longest gap
// between audio datagrams reaching the socket and the longest they waited there.
bool audio_trace_on() {
  static const bool on = std::getenv("ZZ_TRACE_AUDIO") != nullptr;
  return on;
}
constexpr uint64_t kAudioTraceEveryUs = 100000;

}  // namespace

void NetClient::handle_packet(const uint8_t *packet, size_t len, uint64_t now) {
  tesk_header h{};
  if (tesk_decode_header(packet, len, &h) != 0) return;
  if (h.type == TESK_PKT_HELLO_ACK) {
    on_hello_ack(h, packet, len, now);
    return;
  }
  if (st_.state != kStreaming || h.session != stream_session_.load()) return;
  st_.last_packet = now;
  switch (h.type) {
    case TESK_PKT_PONG: {
      tesk_ping pong{};
      if (tesk_decode_ping(packet, len, &pong) == 0)
        st_.clock.pong_received(pong.sequence, pong.send_time_us, st_.arrival ? st_.arrival : now, pong.reply_time_us);
      break;
    }
    case TESK_PKT_SESSION_END:
      lose_session(u"The host ended the session. Waiting for it\u2026", now);
      break;
    case TESK_PKT_CLIPBOARD:
    case TESK_PKT_CLIPBOARD_ACK:
      if (clipboard_) clipboard_->receive(packet, len);
      break;
    case TESK_PKT_PAIR_BACK_ACK: {
      bool accepted = false;
      if (!st_.pair_active || st_.pair_done || tesk_decode_pair_back_ack(packet, len, &accepted) != 0) break;
      st_.pair_done = st_.pair_answered = true;
      st_.pair_accepted = accepted;
      vlog("net: PAIR_BACK_ACK after %d send(s): %s", int(st_.pair_sends), accepted ? "accepted" : "declined");
      combined::pair_back_finished(options_.host_key, options_.host_name, true, accepted);
      break;
    }
    case TESK_PKT_VIDEO_SHARD:
      handle_video(packet, len, now);
      break;
    case TESK_PKT_CURSOR_POS:
      handle_cursor_pos(h, packet, len, now);
      break;
    case TESK_PKT_CURSOR_SHAPE:
      handle_cursor_shape(packet, len);
      break;
    case TESK_PKT_INPUT_ACK: {
      uint32_t seq = 0;
      if (tesk_decode_u32_packet(packet, len, &seq) != 0) break;
      std::lock_guard<std::mutex> lock(input_mutex_);
      input_.ack(seq);
      break;
    }
    case TESK_PKT_AUDIO:
      if (audio_) handle_audio(packet, len, now);
      break;
    default:
      break;
  }
}

void NetClient::handle_audio(const uint8_t *packet, size_t len, uint64_t now) {
  if (!host_audio_.load()) {
    // Audio still arriving after it was switched off: tell the host once more.
    if (st_.audio_sends == 0 && now - st_.last_audio_control > 499999) {
      st_.audio_sends = 1;
      st_.next_audio_control = now;
    }
    return;
  }
  tesk_audio a{};
  const uint8_t *opus = nullptr;
  size_t opus_len = 0;
  if (tesk_decode_audio(packet, len, &a, &opus, &opus_len) != 0 || opus_len == 0) return;
  const uint64_t capture = st_.clock.synced ? st_.clock.host_to_local(a.capture_us) : 0;
  audio_->submit_opus(opus, opus_len, a.sequence, int64_t(capture));
  if (audio_trace_on() && st_.arrival) {
    auto &t = st_.audio_trace;
    if (t.last_arrival && st_.arrival > t.last_arrival) t.gap_max = std::max(t.gap_max, st_.arrival - t.last_arrival);
    t.last_arrival = st_.arrival;
    t.wait_max = std::max(t.wait_max, now - st_.arrival);
    if (now >= t.next) {
      vlog("net: audio trace: longest gap at the socket %.1f ms, longest wait in it %.1f ms", double(t.gap_max) / 1000,
           double(t.wait_max) / 1000);
      t.next = now + kAudioTraceEveryUs;
      t.gap_max = t.wait_max = 0;
    }
  }
}

void NetClient::handle_video(const uint8_t *packet, size_t len, uint64_t now) {
  st_.stats.current().bytes += len;
  if (tesk_reassembler_push(st_.reassembler, packet, len) != 1) return;
  st_.frame_arrival = st_.arrival ? st_.arrival : now;
  // One frame of look-ahead: a popped frame's data stays valid until the next
  // push, and a frame with a newer one behind it is decoded but not shown.
  tesk_frame frame, next;
  uint32_t lost = 0, next_lost = 0;
  if (tesk_reassembler_pop(st_.reassembler, &frame, &lost) != 1) return;
  for (;;) {
    const bool newer = tesk_reassembler_pop(st_.reassembler, &next, &next_lost) == 1;
    handle_frame(frame, lost, newer, now);
    if (threaded_) now = std::max(now, tesk_now_us());
    if (!newer || st_.state != kStreaming) break;
    frame = next;
    lost = next_lost;
  }
}

void NetClient::handle_frame(const tesk_frame &frame, uint32_t lost, bool newer_waiting, uint64_t now) {
  StatsBucket &b = st_.stats.current();
  b.fec_recovered += frame.recovered;
  const bool key = (frame.flags & 1) != 0;
  if (lost > 0) {
    b.lost += lost;
    if (!st_.waiting_keyframe) {
      vlog("net: %u frame(s) lost before %u, requesting keyframe", lost, frame.frame_number);
      request_keyframe(now);
    }
  }
  if (st_.waiting_keyframe && !key) {
    ++b.skipped;
    return;
  }
  const bool present_waits =
      frame_present_waits(newer_waiting, st_.clock.latency_since(frame.capture_us, now), st_.ack.frame_rate);
  const bool ok =
      st_.video_codec && video_ && video_->submit_frame(frame.data, size_t(frame.size), key, !present_waits);
  const uint64_t t = threaded_ ? std::max(now, tesk_now_us()) : now;
  if (!ok) {
    vlog("net: decode error on frame %u (key=%d), requesting keyframe", frame.frame_number, key ? 1 : 0);
    request_keyframe(t);
    return;
  }
  st_.waiting_keyframe = false;
  const int w = video_->stream_width(), hgt = video_->stream_height();
  if (w != st_.decoded_w || hgt != st_.decoded_h) {
    st_.decoded_w = w;
    st_.decoded_h = hgt;
    post(platform::kMsgStream);
  }
  st_.last_redraw = t;
  StatsBucket &c = st_.stats.current();
  ++c.encode_count;
  c.encode_sum += frame.encode_us;
  // A held frame this one replaced was never shown.
  if (st_.held) ++c.presents_skipped;
  st_.held = video_->present_pending();
  if (st_.held) {
    st_.held_number = frame.frame_number;
    st_.held_capture = frame.capture_us;
    st_.held_arrival = st_.frame_arrival;
  } else {
    frame_shown(frame.frame_number, frame.capture_us, st_.frame_arrival, t);
  }
}

void NetClient::settle_held_present(uint64_t now) {
  if (!st_.held || !video_ || video_->present_pending()) return;
  st_.held = false;
  if (st_.state == kStreaming) frame_shown(st_.held_number, st_.held_capture, st_.held_arrival, now);
}

void NetClient::frame_shown(uint32_t frame_number, uint64_t capture_us, uint64_t arrival, uint64_t now) {
  StatsBucket &c = st_.stats.current();
  ++c.frames;
  const uint64_t latency = st_.clock.latency_since(capture_us, now);
  if (frame_trace_on())
    vlog("net: frame %u shown %llu us after capture, at %llu, arrived %llu us after capture", frame_number,
         static_cast<unsigned long long>(latency), static_cast<unsigned long long>(now),
         static_cast<unsigned long long>(st_.clock.latency_since(capture_us, arrival)));
  if (latency >= 1 && latency <= 1999999) {
    ++c.latency_count;
    c.latency_sum += double(latency);
  }
}

void NetClient::request_keyframe(uint64_t now) {
  st_.waiting_keyframe = true;
  st_.last_keyframe_request = now;
  send_header_only(TESK_PKT_KEYFRAME_REQUEST);
}

bool NetClient::shape_unknown() const {
  return st_.shape_id != 0 && !(cursor_ && cursor_->is_complete(st_.shape_id));
}

void NetClient::handle_cursor_pos(const tesk_header &h, const uint8_t *packet, size_t len, uint64_t now) {
  tesk_cursor_pos p{};
  if (tesk_decode_cursor_pos(packet, len, &p) != 0) return;
  const bool visible = (h.flags & TESK_HEADER_FLAG_CURSOR_VISIBLE) != 0;
  if (p.shape_id == st_.shape_id && st_.position_known) {
    const bool changed = visible != st_.visible;
    st_.visible = visible;
    {
      std::lock_guard<std::mutex> lock(window_mutex_);
      cursor_x_ = p.x;
      cursor_y_ = p.y;
    }
    if (changed) post_cursor();
    return;
  }
  if (p.shape_id != 0 && !(cursor_ && cursor_->is_complete(p.shape_id))) {
    st_.shape_seen_at = now;
    st_.last_shape_request = 0;
  }
  st_.position_known = true;
  st_.visible = visible;
  st_.shape_id = p.shape_id;
  {
    std::lock_guard<std::mutex> lock(window_mutex_);
    cursor_x_ = p.x;
    cursor_y_ = p.y;
  }
  post_cursor();
}

void NetClient::handle_cursor_shape(const uint8_t *packet, size_t len) {
  tesk_cursor_shape cs{};
  const uint8_t *chunk = nullptr;
  size_t n = 0;
  if (!cursor_ || tesk_decode_cursor_shape(packet, len, &cs, &chunk, &n) != 0) return;
  CursorImage image;
  if (!cursor_->add(cs, chunk, n, &image)) return;
  {
    // The window may be slow to take them: keep the newest image of each
    // shape, and only so many in all. A dropped image counts as never
    // completed, or the window would lack it for good while the host is never
    // asked for it again.
    std::lock_guard<std::mutex> lock(window_mutex_);
    std::erase_if(cursor_images_, [&](const CursorImage &i) { return i.id == image.id; });
    if (cursor_images_.size() >= kPendingCursorImages) {
      cursor_->forget(cursor_images_.front().id);
      cursor_images_.erase(cursor_images_.begin());
    }
    cursor_images_.push_back(std::move(image));
  }
  post_cursor();
}

void NetClient::post_cursor() {
  bool post_now = false;
  {
    std::lock_guard<std::mutex> lock(window_mutex_);
    cursor_shape_ = st_.shape_id;
    cursor_visible_ = st_.visible;
    if (!cursor_posted_) post_now = cursor_posted_ = true;
  }
  if (post_now) post(platform::kMsgCursor);
}

void NetClient::apply_controls(uint64_t now) {
  if (bitrate_changed_.exchange(false)) {
    options_.kbps = kbps_.load();
    if (options_.kbps != 0) {
      vlog("net: bitrate -> %u kbps%s", options_.kbps, "");
      if (st_.state == kStreaming) {
        st_.target_kbps = options_.kbps;
        st_.bitrate_sends = kControlSends;
        st_.next_bitrate = now;
      }
    } else {
      vlog("net: bitrate -> %u kbps%s", 0u, " (host default)");
      if (st_.state == kStreaming) {
        if (st_.host_default_kbps) {
          st_.target_kbps = st_.host_default_kbps;
          st_.bitrate_sends = kControlSends;
          st_.next_bitrate = now;
        } else {
          end_session(u"Switching to the host's default bitrate\u2026", now);
          hello_tick(now);
        }
      }
    }
  }
  if (host_audio_changed_.exchange(false)) {
    vlog("net: host audio -> %s", host_audio_.load() ? "on" : "off");
    if (st_.state == kStreaming && options_.screen == 0 && options_.audio) {
      st_.audio_sends = kControlSends;
      st_.next_audio_control = now;
    }
  }
}

void NetClient::run_timers(uint64_t now) {
  if (st_.state == kStopped) return;
  if (st_.state == kWaiting) {
    if (st_.link_session) hello_tick(now);
    else wait_status(now, false);
    return;
  }
  if (now - st_.last_packet > kStreamLossUs) {
    lose_session(u"Connection lost. Reconnecting\u2026", now);
    return;
  }
  if (st_.hello_again) hello_tick(now);
  const uint32_t session = stream_session_.load();
  if (now >= st_.next_ping) {
    st_.next_ping = now + kPingEveryUs;
    tesk_ping ping{++st_.ping_seq, now, 0};
    uint8_t buf[TESK_PING_SIZE];
    tesk_header h{TESK_PKT_PING, 0, session};
    if (tesk_encode_ping(buf, sizeof buf, &h, &ping) && send_plain(buf, sizeof buf)) st_.clock.ping_sent(ping.sequence, now);
  }
  // The UI thread may have stamped a send after this pass took now: compare
  // without subtracting, which would wrap.
  if (now >= last_input_send_.load() + kInputResendUs) {
    uint8_t buf[kInputPacketBytes];
    size_t len = 0;
    {
      std::lock_guard<std::mutex> lock(input_mutex_);
      len = input_.encode(buf, sizeof buf, session);
    }
    if (len) {
      send_plain(buf, len);
      last_input_send_.store(now);
    }
  }
  if (st_.waiting_keyframe && now - st_.last_keyframe_request > kKeyframeRepeatUs - 1) {
    st_.last_keyframe_request = now;
    send_header_only(TESK_PKT_KEYFRAME_REQUEST);
  }
  if (st_.bitrate_sends > 0 && now >= st_.next_bitrate) {
    send_bitrate(st_.target_kbps);
    --st_.bitrate_sends;
    st_.next_bitrate = now + kControlRepeatUs;
  }
  if (st_.pair_active && !st_.pair_done && now >= st_.next_pair) {
    if (st_.pair_sends >= kPairBackSends) {
      st_.pair_done = true;
      vlog("net: no PAIR_BACK_ACK after %d sends: the host does not support two-way pairing", int(st_.pair_sends));
      combined::pair_back_finished(options_.host_key, options_.host_name, false, false);
    } else {
      uint8_t buf[TESK_PAIR_BACK_MIN_SIZE + 4 * TESK_MAX_PAIR_BACK_ADDRS + TESK_MAX_NAME_LEN];
      tesk_header h{TESK_PKT_PAIR_BACK, 0, session};
      const size_t len = tesk_encode_pair_back(buf, sizeof buf, &h, &options_.pair_back);
      if (len) send_plain(buf, len);
      ++st_.pair_sends;
      st_.next_pair = now + kPairBackEveryUs;
    }
  }
  if (st_.audio_sends > 0 && now >= st_.next_audio_control) {
    send_audio_control(host_audio_.load());
    --st_.audio_sends;
    st_.next_audio_control = now + kControlRepeatUs;
    st_.last_audio_control = now;
  }
  if (shape_unknown() && now - st_.shape_seen_at > kShapeRequestUs - 1 &&
      now - st_.last_shape_request > kShapeRequestUs - 1) {
    st_.last_shape_request = now;
    uint8_t buf[TESK_U32_PACKET_SIZE];
    tesk_header h{TESK_PKT_CURSOR_SHAPE_REQUEST, 0, session};
    if (tesk_encode_u32_packet(buf, sizeof buf, &h, st_.shape_id)) send_plain(buf, sizeof buf);
  }
  if (now >= st_.next_overlay) {
    st_.next_overlay = now + kOverlayEveryUs;
    update_overlay(now);
    if (audio_) {
      const StatsBucket sum = st_.stats.sum(nullptr);
      if (sum.latency_count) audio_->set_video_latency_ms(sum.latency_sum / sum.latency_count / 1000);
    }
    st_.stats.rotate();
  }
  if (now >= st_.next_stats) {
    st_.next_stats = now + kClientStatsEveryUs;
    send_client_stats();
  }
}

uint64_t NetClient::next_deadline(uint64_t now) {
  if (st_.state == kStopped) return now + kPassMaxWaitUs;
  if (st_.state == kWaiting) return st_.link_session ? st_.next_hello : st_.next_wait_status;
  uint64_t d = std::min({st_.next_ping, st_.next_overlay, st_.next_stats, st_.last_packet + kStreamLossUs + 1});
  if (st_.hello_again) d = std::min(d, st_.next_hello);
  if (st_.waiting_keyframe) d = std::min(d, st_.last_keyframe_request + kKeyframeRepeatUs);
  {
    std::lock_guard<std::mutex> lock(input_mutex_);
    if (input_.size()) d = std::min(d, last_input_send_.load() + kInputResendUs);
  }
  if (shape_unknown()) d = std::min(d, std::max(st_.shape_seen_at, st_.last_shape_request) + kShapeRequestUs);
  if (st_.bitrate_sends > 0) d = std::min(d, st_.next_bitrate);
  if (st_.audio_sends > 0) d = std::min(d, st_.next_audio_control);
  return d;
}

void NetClient::update_overlay(uint64_t now) {
  std::u16string text;
  if (stats_visible_.load()) {
    double seconds = 0;
    const StatsBucket sum = st_.stats.sum(&seconds);
    StatsView v = stats_view_from(sum, seconds);
    v.decode_ms = video_ && st_.video_codec ? video_->decode_ms() : 0;
    v.network_ms = st_.clock.smoothed_rtt / 2000;
    v.codec = st_.ack.codec == TESK_CODEC_H264 ? u"H.264" : u"HEVC";
    const int pw = video_ && st_.video_codec ? video_->stream_width() : 0;
    const int ph = video_ && st_.video_codec ? video_->stream_height() : 0;
    v.width = pw ? pw : st_.ack.width;
    v.height = ph ? ph : st_.ack.height;
    v.target_fps = st_.ack.frame_rate;
    v.relative_mouse = relative_mouse_.load();
    if (link_) v.path = link_->status().label;
    text = format_stats(v);
  }
  if (text == st_.overlay) return;
  st_.overlay = text;
  if (!video_ || !st_.video_codec) return;
  video_->set_overlay_text(text);
  if (now - st_.last_redraw > 200000) {
    video_->redraw();
    st_.last_redraw = now;
  }
}

void NetClient::send_client_stats() {
  tesk_reassembler_stats rs{};
  tesk_reassembler_get_stats(st_.reassembler, &rs);
  tesk_client_stats cs{};
  cs.frames_completed = uint32_t(rs.frames_completed - st_.base_completed);
  cs.frames_skipped = uint32_t(rs.frames_skipped - st_.base_skipped);
  cs.shards_accepted = uint32_t(rs.shards_accepted - st_.base_accepted);
  cs.shards_recovered = uint32_t(rs.shards_recovered - st_.base_recovered);
  cs.decode_time_us = video_ && st_.video_codec ? uint32_t(video_->decode_ms() * 1000) : 0;
  cs.rtt_us = uint32_t(st_.clock.smoothed_rtt);
  st_.base_completed = rs.frames_completed;
  st_.base_skipped = rs.frames_skipped;
  st_.base_accepted = rs.shards_accepted;
  st_.base_recovered = rs.shards_recovered;
  st_.base_rejected = rs.packets_rejected;
  uint8_t buf[TESK_CLIENT_STATS_SIZE];
  tesk_header h{TESK_PKT_CLIENT_STATS, 0, stream_session_.load()};
  if (tesk_encode_client_stats(buf, sizeof buf, &h, &cs)) send_plain(buf, sizeof buf);
}

void NetClient::send_header_only(uint8_t type) {
  uint8_t buf[TESK_HEADER_SIZE];
  tesk_header h{type, 0, stream_session_.load()};
  if (tesk_encode_header(buf, sizeof buf, &h)) send_plain(buf, sizeof buf);
}

void NetClient::send_bitrate(uint32_t kbps) {
  uint8_t buf[TESK_U32_PACKET_SIZE];
  tesk_header h{TESK_PKT_BITRATE_REQUEST, 0, stream_session_.load()};
  if (tesk_encode_u32_packet(buf, sizeof buf, &h, kbps)) send_plain(buf, sizeof buf);
}

void NetClient::send_audio_control(bool on) {
  uint8_t buf[TESK_AUDIO_CONTROL_SIZE];
  tesk_header h{TESK_PKT_AUDIO_CONTROL, 0, stream_session_.load()};
  if (tesk_encode_audio_control(buf, sizeof buf, &h, on)) send_plain(buf, sizeof buf);
}
