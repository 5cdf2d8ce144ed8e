// Repeated control packets of a screen's stream: bitrate, host audio, pair-back.
#include "session/net/control_repeats.h"

#include <algorithm>

#include "system/combined.h"
#include "system/log/client_log.h"

// ctx_ is kept as given and nothing here frees it; every later call reads its options and sends
// through it, so the context must outlive this object.
ControlRepeats::ControlRepeats(NetContext *context) : ctx_(context) {}

// Stores the first wishes without raising either changed flag, so apply_bitrate and
// apply_host_audio stay idle until the window changes something; stream_started reads these
// values.
void ControlRepeats::begin(const NetOptions &options) {
  kbps_.store(options.kbps);
  host_audio_.store(options.host_audio);
}

// The value is stored before the flag and apply_bitrate clears the flag before loading the value,
// so two calls between passes collapse into one change that carries the newer kbps.
void ControlRepeats::set_bitrate(uint32_t kbps) {
  kbps_.store(kbps);
  bitrate_changed_.store(true);
}

void ControlRepeats::set_host_audio(bool on) {
  host_audio_.store(on);
  host_audio_changed_.store(true);
}

// The exchange applies each change once. A nonzero rate is repeated kControlSends times from now,
// but only while streaming. Rate 0 needs the host's default: if it was learned earlier (say
// 20000), 20000 is repeated; if not, true asks the caller to restart the stream.
bool ControlRepeats::apply_bitrate(uint64_t now, bool streaming) {
  if (!bitrate_changed_.exchange(false)) return false;
  NetOptions &o = ctx_->options;
  o.kbps = kbps_.load();
  if (o.kbps != 0) {
    vlog("net: bitrate -> %u kbps%s", o.kbps, "");
    if (streaming) {
      target_kbps_ = o.kbps;
      bitrate_sends_ = kControlSends;
      next_bitrate_ = now;
    }
    return false;
  }
  vlog("net: bitrate -> %u kbps%s", 0u, " (host default)");
  if (!streaming) return false;
  // host_default_kbps_ is learned only in stream_started from a HELLO that asked for no bitrate,
  // so without it no packet can name the default.
  if (!host_default_kbps_) return true;
  target_kbps_ = host_default_kbps_;
  bitrate_sends_ = kControlSends;
  next_bitrate_ = now;
  return false;
}

// Only the main screen (screen 0) with audio enabled repeats; the on/off value is read at each
// send in run_timers, so a flip during the repeats goes out as the newest value.
void ControlRepeats::apply_host_audio(uint64_t now, bool streaming) {
  if (!host_audio_changed_.exchange(false)) return;
  vlog("net: host audio -> %s", host_audio_.load() ? "on" : "off");
  if (streaming && ctx_->options.screen == 0 && ctx_->options.audio) {
    audio_sends_ = kControlSends;
    next_audio_control_ = now;
  }
}

// When the HELLO asked for 0, the ack's rate is the host's default and is remembered. Repeats
// start only when the host runs at a known rate other than the target: wish 8000, ack 20000 sends;
// ack 8000 or target 0 sends nothing.
void ControlRepeats::stream_started(const tesk_hello_ack &ack, uint32_t hello_kbps, uint64_t now) {
  const NetOptions &o = ctx_->options;
  if (hello_kbps == 0) host_default_kbps_ = ack.bitrate_kbps;
  target_kbps_ = o.kbps ? o.kbps : host_default_kbps_;
  bitrate_sends_ = 0;
  if (target_kbps_ != 0 && ack.bitrate_kbps != 0 && ack.bitrate_kbps != target_kbps_) {
    bitrate_sends_ = kControlSends;
    next_bitrate_ = now;
  }
  audio_sends_ = 0;
  last_audio_control_ = 0;
  // Only a switched-off host audio is sent at stream start; when host audio is on, nothing is
  // sent.
  if (!host_audio_.load() && o.audio && o.screen == 0) {
    audio_sends_ = kControlSends;
    next_audio_control_ = now;
  }
}

void ControlRepeats::start_pair_back(uint64_t now) {
  const NetOptions &o = ctx_->options;
  // pair_started_ is never cleared here, so pairing runs at most once per object, however many
  // streams start.
  if (o.screen != 0 || !o.pair_both_ways || pair_started_) return;
  pair_started_ = true;
  combined::pair_back_authorize(o.host_key, o.host_name);
  pair_active_ = true;
  pair_answered_ = pair_accepted_ = pair_done_ = false;
  pair_sends_ = 0;
  next_pair_ = now;
  vlog("net: two-way pairing: authorizing the host as a client of this PC, sending PAIR_BACK");
}

void ControlRepeats::pair_back_ack(const uint8_t *packet, size_t len) {
  bool accepted = false;
  // Acks are ignored before pairing starts, after it finished (by an earlier ack or by giving up)
  // and when undecodable, so the duplicates that repeated PAIR_BACKs draw are dropped.
  if (!pair_active_ || pair_done_ || tesk_decode_pair_back_ack(packet, len, &accepted) != 0) return;
  pair_done_ = pair_answered_ = true;
  pair_accepted_ = accepted;
  vlog("net: PAIR_BACK_ACK after %d send(s): %s", int(pair_sends_), accepted ? "accepted" : "declined");
  combined::pair_back_finished(ctx_->options.host_key, ctx_->options.host_name, true, accepted);
}

void ControlRepeats::audio_while_off(uint64_t now) {
  // Fires one send only when no repeat is pending and more than 499999 µs passed since the last:
  // last send at 1000000, audio at 1400000 does nothing, at 1500001 sends.
  if (audio_sends_ == 0 && now - last_audio_control_ > 499999) {
    audio_sends_ = 1;
    next_audio_control_ = now;
  }
}

void ControlRepeats::run_timers(uint64_t now) {
  // Each due repeat sends once per call and becomes due again kControlRepeatUs later.
  if (bitrate_sends_ > 0 && now >= next_bitrate_) {
    send_bitrate(target_kbps_);
    --bitrate_sends_;
    next_bitrate_ = now + kControlRepeatUs;
  }
  if (pair_active_ && !pair_done_ && now >= next_pair_) {
    // Giving up happens at the due time after the last allowed send, so that send still gets a
    // full kPairBackEveryUs to be answered.
    if (pair_sends_ >= kPairBackSends) {
      pair_done_ = true;
      vlog("net: no PAIR_BACK_ACK after %d sends: the host does not support two-way pairing", int(pair_sends_));
      combined::pair_back_finished(ctx_->options.host_key, ctx_->options.host_name, false, false);
    } else {
      // Sized for the largest PAIR_BACK: the fixed part, 4 bytes per address and the longest name.
      // A failed encode sends nothing but still counts as a send.
      uint8_t buf[TESK_PAIR_BACK_MIN_SIZE + 4 * TESK_MAX_PAIR_BACK_ADDRS + TESK_MAX_NAME_LEN];
      tesk_header h{TESK_PKT_PAIR_BACK, 0, ctx_->stream_session.load()};
      const size_t len = tesk_encode_pair_back(buf, sizeof buf, &h, &ctx_->options.pair_back);
      if (len) ctx_->send_plain(buf, len);
      ++pair_sends_;
      next_pair_ = now + kPairBackEveryUs;
    }
  }
  if (audio_sends_ > 0 && now >= next_audio_control_) {
    send_audio_control(host_audio_.load());
    --audio_sends_;
    next_audio_control_ = now + kControlRepeatUs;
    // audio_while_off spaces its extra sends from this time.
    last_audio_control_ = now;
  }
}

uint64_t ControlRepeats::next_deadline(uint64_t d) const {
  // Only pending bitrate and audio repeats shorten d; with none pending d comes back unchanged.
  if (bitrate_sends_ > 0) d = std::min(d, next_bitrate_);
  if (audio_sends_ > 0) d = std::min(d, next_audio_control_);
  return d;
}

void ControlRepeats::send_bitrate(uint32_t kbps) {
  uint8_t buf[TESK_U32_PACKET_SIZE];
  tesk_header h{TESK_PKT_BITRATE_REQUEST, 0, ctx_->stream_session.load()};
  // The packet goes out under the stream session current at send time; a failed encode sends
  // nothing while the caller still counts the repeat.
  if (tesk_encode_u32_packet(buf, sizeof buf, &h, kbps)) ctx_->send_plain(buf, sizeof buf);
}

void ControlRepeats::send_audio_control(bool on) {
  uint8_t buf[TESK_AUDIO_CONTROL_SIZE];
  tesk_header h{TESK_PKT_AUDIO_CONTROL, 0, ctx_->stream_session.load()};
  if (tesk_encode_audio_control(buf, sizeof buf, &h, on)) ctx_->send_plain(buf, sizeof buf);
}
