// The 8-byte packet header and the packet type registry of the whole protocol.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t TESK_MAGIC = 0x50;
constexpr uint8_t TESK_VERSION_PLAIN = 1;
constexpr uint8_t TESK_VERSION_SEALED = 2;
constexpr size_t TESK_HEADER_SIZE = 8;

enum : uint8_t {
  TESK_PKT_HELLO = 1,
  TESK_PKT_HELLO_ACK = 2,
  TESK_PKT_PING = 3,
  TESK_PKT_PONG = 4,
  TESK_PKT_KEYFRAME_REQUEST = 5,
  TESK_PKT_CLIENT_STATS = 6,
  TESK_PKT_BITRATE_REQUEST = 7,
  TESK_PKT_SESSION_END = 8,
  TESK_PKT_DISCOVER = 9,
  TESK_PKT_DISCOVER_REPLY = 10,
  TESK_PKT_AUDIO_CONTROL = 11,
  TESK_PKT_CLIPBOARD = 12,
  TESK_PKT_CLIPBOARD_ACK = 13,
  TESK_PKT_PAIR_BACK = 14,
  TESK_PKT_PAIR_BACK_ACK = 15,
  TESK_PKT_VIDEO_SHARD = 16,
  TESK_PKT_CURSOR_POS = 32,
  TESK_PKT_CURSOR_SHAPE = 33,
  TESK_PKT_CURSOR_SHAPE_REQUEST = 34,
  TESK_PKT_INPUT = 48,
  TESK_PKT_MOUSE_ABS = 49,
  TESK_PKT_INPUT_ACK = 50,
  TESK_PKT_AUDIO = 64,
  TESK_PKT_PAIR_INIT = 80,
  TESK_PKT_PAIR_RESP = 81,
  TESK_PKT_PAIR_CONFIRM = 82,
  TESK_PKT_PAIR_DONE = 83,
  TESK_PKT_PAIR_FAIL = 84,
  TESK_PKT_PAIR_QUERY = 85,
  TESK_PKT_PAIR_INFO = 86,
  TESK_PKT_HS_INIT_PASS = 87,
  TESK_PKT_HS_INIT = 88,
  TESK_PKT_HS_RESP = 89,
  TESK_PKT_HS_REJECT = 90,
  TESK_PKT_PROBE = 91,
  TESK_PKT_PROBE_ECHO = 92,
  TESK_PKT_REKEY = 93,
  TESK_PKT_REKEY_DONE = 94,
  TESK_PKT_ACCESS = 95,
  // 96..106 relay-server messages and 107..110 web-signalling fragments: see their own header.
};

// The in-memory view of a plain header.
struct tesk_header {
  uint8_t type;
  uint8_t flags;
  uint32_t session;
};
