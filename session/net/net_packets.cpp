// NetClient: packets of a running stream handed to the part they belong to,
// the ones it keeps (pongs, audio, input acknowledgements, clipboard), and
// the timers of every part in their order.
#include <algorithm>
#include <cstdlib>

#include "system/log/client_log.h"
#include "session/net/net_client.h"

namespace {

// A measurement trace for tests and benchmarks, not a setting: with
// ZZ_TRACE_AUDIO set, every 100 ms, the longest gap between audio datagrams
// reaching the socket and the longest they waited there.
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
    stream_.on_hello_ack(h, packet, len, now);
    return;
  }
  if (!stream_.streaming() || h.session != ctx_.stream_session.load()) return;
  stream_.packet_seen(now);
  switch (h.type) {
    case TESK_PKT_PONG: {
      tesk_ping pong{};
      if (tesk_decode_ping(packet, len, &pong) == 0)
        ctx_.clock.pong_received(pong.sequence, pong.send_time_us, ctx_.arrival ? ctx_.arrival : now,
                                 pong.reply_time_us);
      publish_clock();
      break;
    }
    case TESK_PKT_SESSION_END:
      stream_.lose_session(u"The host ended the session. Waiting for it\u2026", now);
      break;
    case TESK_PKT_CLIPBOARD:
    case TESK_PKT_CLIPBOARD_ACK:
      if (ctx_.clipboard) ctx_.clipboard->receive(packet, len);
      break;
    case TESK_PKT_PAIR_BACK_ACK:
      controls_.pair_back_ack(packet, len);
      break;
    case TESK_PKT_VIDEO_SHARD:
      video_.handle_video(packet, len, now);
      break;
    case TESK_PKT_CURSOR_POS:
      cursor_.handle_cursor_pos(h, packet, len, now);
      break;
    case TESK_PKT_CURSOR_SHAPE:
      cursor_.handle_cursor_shape(packet, len);
      break;
    case TESK_PKT_INPUT_ACK: {
      uint32_t seq = 0;
      if (tesk_decode_u32_packet(packet, len, &seq) != 0) break;
      std::lock_guard<std::mutex> lock(ctx_.input_mutex);
      ctx_.input.ack(seq);
      break;
    }
    case TESK_PKT_AUDIO:
      if (ctx_.audio) handle_audio(packet, len, now);
      break;
    default:
      break;
  }
}

void NetClient::handle_audio(const uint8_t *packet, size_t len, uint64_t now) {
  if (!controls_.host_audio()) {
    // Audio still arriving after it was switched off: tell the host once more.
    controls_.audio_while_off(now);
    return;
  }
  submit_audio(packet, len, ctx_.arrival, now);
}

bool NetClient::audio_at_once(const uint8_t *packet, size_t len, uint64_t arrival, uint64_t now) {
  if (!ctx_.audio || !controls_.host_audio()) return false;  // switched off: the loop tells the host
  tesk_header h{};
  if (tesk_decode_header(packet, len, &h) != 0 || h.type != TESK_PKT_AUDIO) return false;
  const uint32_t session = ctx_.stream_session.load();
  // Before the loop has taken up the stream, its audio waits in the inbox behind the stream's start.
  if (session == 0 || h.session != session) return false;
  submit_audio(packet, len, arrival, now);
  audio_seen_.store(now);
  return true;
}

void NetClient::submit_audio(const uint8_t *packet, size_t len, uint64_t arrival, uint64_t now) {
  tesk_audio a{};
  const uint8_t *opus = nullptr;
  size_t opus_len = 0;
  if (tesk_decode_audio(packet, len, &a, &opus, &opus_len) != 0 || opus_len == 0) return;
  const uint64_t capture = clock_synced_.load() ? ClockSync::local_of(a.capture_us, clock_offset_.load()) : 0;
  ctx_.audio->submit_opus(opus, opus_len, a.sequence, int64_t(capture));
  if (audio_trace_on() && arrival) {
    std::lock_guard<std::mutex> lock(audio_trace_mutex_);
    auto &t = audio_trace_;
    if (t.last_arrival && arrival > t.last_arrival) t.gap_max = std::max(t.gap_max, arrival - t.last_arrival);
    t.last_arrival = arrival;
    t.wait_max = std::max(t.wait_max, now - arrival);
    if (now >= t.next) {
      vlog("net: audio trace: longest gap at the socket %.1f ms, longest wait in it %.1f ms", double(t.gap_max) / 1000,
           double(t.wait_max) / 1000);
      t.next = now + kAudioTraceEveryUs;
      t.gap_max = t.wait_max = 0;
    }
  }
}

void NetClient::apply_controls(uint64_t now) {
  if (controls_.apply_bitrate(now, stream_.streaming())) {
    stream_.end_session(u"Switching to the host's default bitrate\u2026", now);
    stream_.hello_tick(now);
  }
  controls_.apply_host_audio(now, stream_.streaming());
}

void NetClient::run_timers(uint64_t now) {
  if (!stream_.run_timers(now)) return;
  const uint32_t session = ctx_.stream_session.load();
  if (now >= ctx_.next_ping) {
    ctx_.next_ping = now + kPingEveryUs;
    tesk_ping ping{++ctx_.ping_seq, now, 0};
    uint8_t buf[TESK_PING_SIZE];
    tesk_header h{TESK_PKT_PING, 0, session};
    if (tesk_encode_ping(buf, sizeof buf, &h, &ping) && ctx_.send_plain(buf, sizeof buf))
      ctx_.clock.ping_sent(ping.sequence, now);
  }
  // The UI thread may have stamped a send after this pass took now: compare
  // without subtracting, which would wrap.
  if (now >= ctx_.last_input_send.load() + kInputResendUs) {
    uint8_t buf[kInputPacketBytes];
    size_t len = 0;
    {
      std::lock_guard<std::mutex> lock(ctx_.input_mutex);
      len = ctx_.input.encode(buf, sizeof buf, session);
    }
    if (len) {
      ctx_.send_plain(buf, len);
      ctx_.last_input_send.store(now);
    }
  }
  video_.repeat_keyframe_request(now);
  controls_.run_timers(now);
  cursor_.request_shape(now);
  video_.run_stats_timers(now, stream_.ack());
}

uint64_t NetClient::next_deadline(uint64_t now) {
  bool final = true;
  uint64_t d = stream_.next_deadline(now, &final);
  if (final) return d;
  d = video_.next_deadline(d);
  {
    std::lock_guard<std::mutex> lock(ctx_.input_mutex);
    if (ctx_.input.size()) d = std::min(d, ctx_.last_input_send.load() + kInputResendUs);
  }
  d = cursor_.next_deadline(d);
  return controls_.next_deadline(d);
}
