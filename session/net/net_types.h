// What the window code gives and takes of a screen's network client, and the
// times and sizes of its stream logic.
#pragma once

#include <tesk.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "session/link/conn_link.h"
#include "session/net/media_sinks.h"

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
inline constexpr size_t kInboxHeadBytes = 10;  // an inbox record's length and arrival time
// HELLOs sent while streaming after the path shrank, before the client stops
// asking (a host whose answers never fit would otherwise be asked for ever).
inline constexpr int kHelloAgainTries = 8;
