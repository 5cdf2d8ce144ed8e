// The control packets a screen's stream repeats until they surely arrived:
// BITRATE_REQUEST and AUDIO_CONTROL four times each, PAIR_BACK until
// answered, and the window's bitrate and host-audio wishes behind them.
#pragma once

#include <tesk.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "session/net/net_context.h"

class ControlRepeats {
 public:
  explicit ControlRepeats(NetContext *context);

  // Start: the window's first wishes.
  void begin(const NetOptions &options);
  // UI thread: store only; the caller wakes the network thread.
  void set_bitrate(uint32_t kbps);  // 0 = the host's default
  void set_host_audio(bool on);
  // Any thread: whether the host should stream its audio.
  bool host_audio() const { return host_audio_.load(); }

  // Network thread from here on.
  // Takes a bitrate change into the options and, while streaming, repeats it
  // to the host. True when the stream must restart for the host's default,
  // which only a HELLO without a bitrate tells.
  bool apply_bitrate(uint64_t now, bool streaming);
  // Takes a host-audio change and, while the main screen streams with audio, repeats it.
  void apply_host_audio(uint64_t now, bool streaming);
  // A stream started with ack to a HELLO that asked for hello_kbps (0 = the
  // host's default): repeats the wanted bitrate and a switched-off audio.
  void stream_started(const tesk_hello_ack &ack, uint32_t hello_kbps, uint64_t now);
  // Starts two-way pairing on the main screen's first stream, when pending.
  void start_pair_back(uint64_t now);
  // A PAIR_BACK_ACK of the stream.
  void pair_back_ack(const uint8_t *packet, size_t len);
  // Audio arrived while switched off: tell the host once more, at most every half second.
  void audio_while_off(uint64_t now);
  // Sends the repeats due at now: bitrate, pair-back, audio control.
  void run_timers(uint64_t now);
  // The earlier of d and the next repeat.
  uint64_t next_deadline(uint64_t d) const;

 private:
  void send_bitrate(uint32_t kbps);
  void send_audio_control(bool on);

  NetContext *ctx_;
  std::atomic<uint32_t> kbps_{0};
  std::atomic<bool> bitrate_changed_{false};
  std::atomic<bool> host_audio_{true};
  std::atomic<bool> host_audio_changed_{false};
  uint32_t host_default_kbps_ = 0, target_kbps_ = 0;
  int32_t bitrate_sends_ = 0;
  uint64_t next_bitrate_ = 0;
  int32_t audio_sends_ = 0;
  uint64_t next_audio_control_ = 0, last_audio_control_ = 0;
  bool pair_active_ = false, pair_answered_ = false, pair_accepted_ = false, pair_done_ = false,
       pair_started_ = false;
  int32_t pair_sends_ = 0;
  uint64_t next_pair_ = 0;
};
