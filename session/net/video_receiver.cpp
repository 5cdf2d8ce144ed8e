// Frames of a screen's stream: reassembly, decoding, held presents, keyframe
// requests and the frame statistics.
#include "session/net/video_receiver.h"

#include <algorithm>
#include <cstdlib>

#include "session/net/frame_shedding.h"
#include "system/log/client_log.h"

namespace {

// Appended to every non-empty status that show_status puts on the picture.
constexpr char16_t kQuitHint[] = u"\nCtrl+Alt+Shift+Q to quit";

// A measurement trace for tests and benchmarks, not a setting: with
// ZZ_TRACE_FRAMES set, every frame shown is logged with its latency.
bool frame_trace_on() {
  // The environment is read once, on the first call, and kept for the process.
  static const bool on = std::getenv("ZZ_TRACE_FRAMES") != nullptr;
  return on;
}

}  // namespace

VideoReceiver::VideoReceiver(NetContext *context) : ctx_(context) {}

VideoReceiver::~VideoReceiver() {
  tesk_reassembler_destroy(reassembler_);
  reassembler_ = nullptr;
}

// Returns false when the reassembler cannot be made, leaving reassembler_ null.
bool VideoReceiver::create() {
  reassembler_ = tesk_reassembler_create(kReassemblerBytes);
  return reassembler_ != nullptr;
}

// codec_ 0 marks no usable decoder, and handle_frame, update_overlay and send_client_stats check
// it before touching the sink. A null sink fails the same way.
bool VideoReceiver::init(int32_t codec) {
  if (ctx_->video && ctx_->video->init(codec)) {
    codec_ = codec;
    return true;
  }
  codec_ = 0;
  return false;
}

// A new reassembler keeps the old stream's fragments out of the new one, and the base counters are
// zeroed to count from it. The keyframe request time starts now, so the first repeat comes one
// kKeyframeRepeatUs later.
void VideoReceiver::stream_started(uint32_t frame_rate, uint64_t now) {
  frame_rate_ = frame_rate;
  tesk_reassembler_destroy(reassembler_);
  reassembler_ = tesk_reassembler_create(kReassemblerBytes);
  waiting_keyframe_ = true;
  last_keyframe_request_ = now;
  last_redraw_ = 0;
  held_ = false;
  base_completed_ = base_skipped_ = base_accepted_ = base_recovered_ = base_rejected_ = 0;
  stats_.reset();
  next_overlay_ = now + kOverlayEveryUs;
  next_stats_ = now + kClientStatsEveryUs;
}

// The timing is taken before deferred presents run and the held frame settles; when not ready an
// empty timing is returned.
VideoTiming VideoReceiver::pass_begun(uint64_t settle_now, bool streaming) {
  if (!ready()) return {};
  const VideoTiming timing = ctx_->video->take_timing();
  ctx_->video->present_deferred();
  settle_held_present(settle_now, streaming);
  return timing;
}

VideoTiming VideoReceiver::take_timing() { return ready() ? ctx_->video->take_timing() : VideoTiming{}; }

// last_redraw_ is what update_overlay checks before forcing its own redraw.
void VideoReceiver::redraw(uint64_t now, bool streaming) {
  if (!ready()) return;
  ctx_->video->redraw();
  last_redraw_ = now;
  settle_held_present(now, streaming);
}

// Bytes count for every packet, even ones that complete no frame. A nonzero ctx_->arrival is
// preferred over now as the arrival time.
void VideoReceiver::handle_video(const uint8_t *packet, size_t len, uint64_t now) {
  stats_.current().bytes += len;
  if (tesk_reassembler_push(reassembler_, packet, len) != 1) return;
  frame_arrival_ = ctx_->arrival ? ctx_->arrival : now;
  // One frame of look-ahead: a popped frame's data stays valid until the next
  // push, and a frame with a newer one behind it is decoded but not shown.
  tesk_frame frame, next;
  uint32_t lost = 0, next_lost = 0;
  if (tesk_reassembler_pop(reassembler_, &frame, &lost) != 1) return;
  // Example: with frames A, B and C ready, A and B are handled with newer true and C with false.
  // When threaded, now follows the real clock, so later frames in the burst measure latency from
  // the current time.
  for (;;) {
    const bool newer = tesk_reassembler_pop(reassembler_, &next, &next_lost) == 1;
    handle_frame(frame, lost, newer, now);
    if (ctx_->threaded) now = std::max(now, tesk_now_us());
    // Nothing a frame does ends the stream.
    if (!newer) break;
    frame = next;
    lost = next_lost;
  }
}

// Lost frames add to the stats and request a keyframe unless one is already awaited. While
// waiting, non-key frames are skipped without decoding. A failed submit or a missing codec or sink
// requests a keyframe and keeps waiting.
void VideoReceiver::handle_frame(const tesk_frame &frame, uint32_t lost, bool newer_waiting, uint64_t now) {
  StatsBucket &b = stats_.current();
  b.fec_recovered += frame.recovered;
  const bool key = (frame.flags & 1) != 0;
  if (lost > 0) {
    b.lost += lost;
    if (!waiting_keyframe_) {
      vlog("net: %u frame(s) lost before %u, requesting keyframe", lost, frame.frame_number);
      request_keyframe(now);
    }
  }
  if (waiting_keyframe_ && !key) {
    ++b.skipped;
    return;
  }
  FrameSink *video = ctx_->video;
  const bool present_waits =
      frame_present_waits(newer_waiting, ctx_->clock.latency_since(frame.capture_us, now), frame_rate_);
  const bool ok = codec_ && video && video->submit_frame(frame.data, size_t(frame.size), key, !present_waits);
  // Every time after the submit, for stats, redraw and requests, uses t instead of now.
  const uint64_t t = ctx_->later(now);
  if (!ok) {
    vlog("net: decode error on frame %u (key=%d), requesting keyframe", frame.frame_number, key ? 1 : 0);
    request_keyframe(t);
    return;
  }
  waiting_keyframe_ = false;
  const int w = video->stream_width(), hgt = video->stream_height();
  // kMsgStream is posted once per change of decoded size, not per frame.
  if (w != decoded_w_ || hgt != decoded_h_) {
    decoded_w_ = w;
    decoded_h_ = hgt;
    ctx_->post(platform::kMsgStream);
  }
  last_redraw_ = t;
  StatsBucket &c = stats_.current();
  ++c.encode_count;
  c.encode_sum += frame.encode_us;
  // A held frame this one replaced was never shown.
  if (held_) ++c.presents_skipped;
  // A frame whose present is still pending is held with its numbers, so settle_held_present can
  // count it when it shows.
  held_ = video->present_pending();
  if (held_) {
    held_number_ = frame.frame_number;
    held_capture_ = frame.capture_us;
    held_arrival_ = frame_arrival_;
  } else {
    frame_shown(frame.frame_number, frame.capture_us, frame_arrival_, t);
  }
}

void VideoReceiver::settle_held_present(uint64_t now, bool streaming) {
  // Once the sink has no present pending, the held frame counts as shown, but only while
  // streaming; otherwise it is dropped uncounted.
  if (!held_ || !ctx_->video || ctx_->video->present_pending()) return;
  held_ = false;
  if (streaming) frame_shown(held_number_, held_capture_, held_arrival_, now);
}

void VideoReceiver::frame_shown(uint32_t frame_number, uint64_t capture_us, uint64_t arrival, uint64_t now) {
  StatsBucket &c = stats_.current();
  ++c.frames;
  const uint64_t latency = ctx_->clock.latency_since(capture_us, now);
  if (frame_trace_on())
    vlog("net: frame %u shown %llu us after capture, at %llu, arrived %llu us after capture", frame_number,
         static_cast<unsigned long long>(latency), static_cast<unsigned long long>(now),
         static_cast<unsigned long long>(ctx_->clock.latency_since(capture_us, arrival)));
  // Every shown frame counts, but only latencies of 1 to 1999999 µs enter the average; zero and 2
  // s or more are left out.
  if (latency >= 1 && latency <= 1999999) {
    ++c.latency_count;
    c.latency_sum += double(latency);
  }
}

// Sends at once and restarts the repeat timer that repeat_keyframe_request and next_deadline use.
void VideoReceiver::request_keyframe(uint64_t now) {
  waiting_keyframe_ = true;
  last_keyframe_request_ = now;
  ctx_->send_header_only(TESK_PKT_KEYFRAME_REQUEST);
}

void VideoReceiver::repeat_keyframe_request(uint64_t now) {
  // "> kKeyframeRepeatUs - 1" means at least kKeyframeRepeatUs: with a request at 0, the repeat is
  // due at 50000, the same moment next_deadline gives.
  if (waiting_keyframe_ && now - last_keyframe_request_ > kKeyframeRepeatUs - 1) {
    last_keyframe_request_ = now;
    ctx_->send_header_only(TESK_PKT_KEYFRAME_REQUEST);
  }
}

void VideoReceiver::show_status(const std::u16string &text) {
  if (!ready()) return;
  // An empty text clears the overlay without the quit hint. The redraw shows the text without
  // waiting for a frame.
  overlay_ = text.empty() ? text : text + kQuitHint;
  ctx_->video->set_overlay_text(overlay_);
  ctx_->video->redraw();
}

void VideoReceiver::clear_overlay() {
  // overlay_ is cleared even when not ready, so update_overlay compares against an empty overlay.
  overlay_.clear();
  if (ready()) ctx_->video->set_overlay_text(overlay_);
}

void VideoReceiver::run_stats_timers(uint64_t now, const tesk_hello_ack &ack) {
  // Every kOverlayEveryUs the overlay updates and audio gets the average video latency in ms,
  // summed before the rotate. Example: latency_sum 90000 µs over 3 frames gives 30 ms.
  if (now >= next_overlay_) {
    next_overlay_ = now + kOverlayEveryUs;
    update_overlay(now, ack);
    if (ctx_->audio) {
      const StatsBucket sum = stats_.sum(nullptr);
      if (sum.latency_count) ctx_->audio->set_video_latency_ms(sum.latency_sum / sum.latency_count / 1000);
    }
    stats_.rotate();
  }
  if (now >= next_stats_) {
    next_stats_ = now + kClientStatsEveryUs;
    send_client_stats();
  }
}

// Only narrows the caller's d; the keyframe repeat counts only while a keyframe is awaited.
uint64_t VideoReceiver::next_deadline(uint64_t d) const {
  d = std::min({d, next_overlay_, next_stats_});
  if (waiting_keyframe_) d = std::min(d, last_keyframe_request_ + kKeyframeRepeatUs);
  return d;
}

void VideoReceiver::update_overlay(uint64_t now, const tesk_hello_ack &ack) {
  FrameSink *video = ctx_->video;
  std::u16string text;
  // Hidden stats give an empty text, which clears a shown overlay. network_ms halves the round
  // trip and turns µs into ms: an rtt of 30000 µs gives 15.
  if (ctx_->stats_visible.load()) {
    double seconds = 0;
    const StatsBucket sum = stats_.sum(&seconds);
    StatsView v = stats_view_from(sum, seconds);
    v.decode_ms = video && codec_ ? video->decode_ms() : 0;
    v.network_ms = ctx_->clock.smoothed_rtt / 2000;
    v.codec = ack.codec == TESK_CODEC_H264 ? u"H.264" : u"HEVC";
    const int pw = video && codec_ ? video->stream_width() : 0;
    const int ph = video && codec_ ? video->stream_height() : 0;
    v.width = pw ? pw : ack.width;
    v.height = ph ? ph : ack.height;
    v.target_fps = ack.frame_rate;
    v.relative_mouse = ctx_->relative_mouse.load();
    if (ctx_->link) v.path = ctx_->link->status().label;
    text = format_stats(v);
  }
  if (text == overlay_) return;
  overlay_ = text;
  // overlay_ is updated even without a usable sink, so the same text is not built into a change
  // again.
  if (!video || !codec_) return;
  video->set_overlay_text(text);
  // A forced redraw comes only after more than 200 ms without one; shown frames and redraws keep
  // last_redraw_ fresh.
  if (now - last_redraw_ > 200000) {
    video->redraw();
    last_redraw_ = now;
  }
}

void VideoReceiver::send_client_stats() {
  tesk_reassembler_stats rs{};
  tesk_reassembler_get_stats(reassembler_, &rs);
  tesk_client_stats cs{};
  // Each field is the count since the last send. Example: frames_completed 1200 against a base of
  // 1140 sends 60, and 1200 becomes the new base.
  cs.frames_completed = uint32_t(rs.frames_completed - base_completed_);
  cs.frames_skipped = uint32_t(rs.frames_skipped - base_skipped_);
  cs.shards_accepted = uint32_t(rs.shards_accepted - base_accepted_);
  cs.shards_recovered = uint32_t(rs.shards_recovered - base_recovered_);
  cs.decode_time_us = ctx_->video && codec_ ? uint32_t(ctx_->video->decode_ms() * 1000) : 0;
  cs.rtt_us = uint32_t(ctx_->clock.smoothed_rtt);
  base_completed_ = rs.frames_completed;
  base_skipped_ = rs.frames_skipped;
  base_accepted_ = rs.shards_accepted;
  base_recovered_ = rs.shards_recovered;
  base_rejected_ = rs.packets_rejected;
  uint8_t buf[TESK_CLIENT_STATS_SIZE];
  tesk_header h{TESK_PKT_CLIENT_STATS, 0, ctx_->stream_session.load()};
  // Nothing is sent when encoding fails, but the bases have already moved on.
  if (tesk_encode_client_stats(buf, sizeof buf, &h, &cs)) ctx_->send_plain(buf, sizeof buf);
}
