// The 8-byte packet header, the packet type registry of the whole protocol
// and the plain streaming packets with their codecs.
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
  // Relay-server messages (layouts in tesk/rendezvous.h).
  TESK_PKT_RV_REG = 96,
  TESK_PKT_RV_CHAL = 97,
  TESK_PKT_RV_REGD = 98,
  TESK_PKT_RV_LOOK = 99,
  TESK_PKT_RV_REPLY = 100,
  TESK_PKT_RV_PEER = 101,
  TESK_PKT_RV_PUNCH = 102,
  TESK_PKT_RV_PUNCH_REPLY = 103,
  TESK_PKT_RV_BIND = 104,
  TESK_PKT_RV_BOUND = 105,
  TESK_PKT_RV_ERR = 106,
  // Web-signalling fragments.
  TESK_PKT_WEB_OFFER = 107,
  TESK_PKT_WEB_ANSWER = 108,
  TESK_PKT_WEB_CANDIDATE = 109,
  TESK_PKT_WEB_CLOSE = 110,
};

// The in-memory view of a plain header.
struct tesk_header {
  uint8_t type;
  uint8_t flags;
  uint32_t session;
};

// ---------------------------------------------------------------------------
// Streaming packet records. Field order is the wire order; all integers are
// little-endian on the wire. Sizes below include the 8-byte header.

constexpr uint8_t TESK_HEADER_FLAG_CURSOR_VISIBLE = 0x01;  // CURSOR_POS only

enum tesk_codec : uint8_t {
  TESK_CODEC_HEVC = 1,
  TESK_CODEC_H264 = 2,
};

// HELLO_ACK status; any other value means the host is busy.
enum : uint8_t {
  TESK_HELLO_OK = 0,
  TESK_HELLO_REJECTED = 1,
  TESK_HELLO_INCOMPATIBLE = 3,
};

// Input event kinds.
enum : uint8_t {
  TESK_INPUT_MOTION = 1,       // a = dx, b = dy
  TESK_INPUT_BUTTON = 2,       // code 1 left, 2 right, 3 middle, 4 X1, 5 X2
  TESK_INPUT_WHEEL = 3,        // a horizontal, b vertical, wheel-delta units
  TESK_INPUT_KEY = 4,          // code = USB HID usage
  TESK_INPUT_RELEASE_ALL = 5,  // release every pressed key and button
};

// Clipboard item kinds.
enum : uint8_t {
  TESK_CLIP_TEXT = 1,
  TESK_CLIP_PNG = 2,
};

constexpr size_t TESK_HELLO_SIZE = 43;
constexpr size_t TESK_HELLO_MIN_SIZE = 39;
constexpr size_t TESK_HELLO_ACK_SIZE = 23;
constexpr size_t TESK_HELLO_ACK_MIN_SIZE = 22;
constexpr size_t TESK_PING_SIZE = 20;
constexpr size_t TESK_PONG_SIZE = 28;
constexpr size_t TESK_CLIENT_STATS_SIZE = 32;
constexpr size_t TESK_U32_PACKET_SIZE = 12;
constexpr size_t TESK_DISCOVER_SIZE = 12;
constexpr size_t TESK_DISCOVER_REPLY_MIN_SIZE = 24;  // + name
constexpr size_t TESK_AUDIO_CONTROL_SIZE = 9;
constexpr size_t TESK_CLIPBOARD_HEADER_SIZE = 21;     // + chunk
constexpr size_t TESK_CLIPBOARD_ACK_MIN_SIZE = 14;    // + 8 per range
constexpr size_t TESK_PAIR_BACK_MIN_SIZE = 12;        // + 4 per address + name
constexpr size_t TESK_PAIR_BACK_ACK_SIZE = 9;
constexpr size_t TESK_SHARD_HEADER_SIZE = 42;         // + shard payload
constexpr size_t TESK_CURSOR_POS_SIZE = 16;
constexpr size_t TESK_CURSOR_SHAPE_HEADER_SIZE = 28;  // + chunk
constexpr size_t TESK_INPUT_MIN_SIZE = 13;            // + 12 per event
constexpr size_t TESK_INPUT_EVENT_SIZE = 12;
constexpr size_t TESK_MOUSE_ABS_SIZE = 16;
constexpr size_t TESK_AUDIO_HEADER_SIZE = 20;         // + Opus packet

constexpr size_t TESK_MAX_INPUT_EVENTS = 64;
constexpr size_t TESK_MAX_CLIP_RANGES = 64;
constexpr size_t TESK_MAX_PAIR_BACK_ADDRS = 4;
constexpr size_t TESK_MAX_NAME_LEN = 63;              // DISCOVER_REPLY, PAIR_BACK
constexpr uint32_t TESK_CLIP_MAX_TOTAL = 16777216;

struct tesk_hello {
  uint8_t reserved[16];   // zero
  uint16_t max_width;
  uint16_t max_height;
  uint16_t frame_rate;
  uint32_t bitrate_kbps;  // 0 = the host's default
  uint16_t max_datagram;  // largest datagram the viewer accepts
  uint8_t codec;          // tesk_codec preference
  uint8_t reserved1;      // 0
  uint8_t audio;          // 1 = stream the host's audio
  uint8_t display_mode;
  uint8_t screen_index;   // 0..3
  uint8_t flag;           // always 1 from this viewer
  uint8_t reserved2;      // 0
};

struct tesk_hello_ack {
  uint8_t status;         // TESK_HELLO_*; other values: busy
  uint8_t codec;          // 2 H.264, anything else HEVC
  uint16_t width;
  uint16_t height;
  uint16_t frame_rate;
  uint16_t max_datagram;  // 0 = no limit given
  uint32_t bitrate_kbps;
  uint8_t host_os;        // 1 macOS, 2 Windows, other unknown
};

struct tesk_ping {
  uint32_t sequence;
  uint64_t send_time_us;
  uint64_t reply_time_us;  // responder's clock; 0 in a PING
};

struct tesk_client_stats {
  uint32_t frames_completed;
  uint32_t frames_skipped;
  uint32_t shards_accepted;
  uint32_t shards_recovered;
  uint32_t decode_time_us;
  uint32_t rtt_us;  // smoothed round-trip time
};

struct tesk_shard_header {
  uint32_t frame_number;
  uint16_t block_index;
  uint16_t block_count;
  uint8_t shard_index;
  uint8_t data_shards;
  uint8_t repair_shards;
  uint8_t frame_flags;  // bit 0 key frame
  uint16_t payload_size;
  uint32_t frame_size;
  uint32_t block_offset;
  uint64_t capture_us;  // host clock
  uint32_t encode_us;
};

struct tesk_cursor_pos {
  uint16_t x;  // 0..65535 across the host picture
  uint16_t y;
  uint32_t shape_id;
};

struct tesk_cursor_shape {
  uint32_t shape_id;
  uint16_t width;
  uint16_t height;
  uint16_t hot_x;
  uint16_t hot_y;
  uint32_t total;   // width * height * 4
  uint32_t offset;  // of this chunk in the image
};

struct tesk_input_event {
  uint8_t kind;  // TESK_INPUT_*
  uint8_t down;  // 1 pressed, 0 released
  uint16_t code;
  int32_t a;
  int32_t b;
};

struct tesk_audio {
  uint32_t sequence;
  uint64_t capture_us;  // host clock
};

struct tesk_discover_reply {
  uint32_t nonce;    // echo of the DISCOVER
  uint32_t host_id;  // the host's LAN id
  uint16_t port;     // 0 means 9876
  uint16_t width;
  uint16_t height;
  uint8_t in_use;
  uint8_t name_len;  // 0..63
  char name[64];     // NUL-terminated after decoding
};

struct tesk_clip_chunk {
  uint32_t item;
  uint8_t kind;     // TESK_CLIP_*
  uint32_t total;   // 1..TESK_CLIP_MAX_TOTAL
  uint32_t offset;  // of this chunk in the item
};

struct tesk_clip_range {
  uint32_t offset;
  uint32_t length;
};

struct tesk_clip_ack {
  uint32_t item;
  uint8_t status;       // 0 delivered, 1 ranges missing, 2 rejected
  uint8_t range_count;  // 0..64
  tesk_clip_range ranges[TESK_MAX_CLIP_RANGES];
};

struct tesk_pair_back {
  uint16_t port;
  uint8_t addr_count;  // 0..4
  uint32_t addrs[4];   // IPv4, copied byte for byte as held here
  uint8_t name_len;    // 0..63
  char name[64];       // NUL-terminated after decoding
};

// ---------------------------------------------------------------------------
// Codecs. Encoders write a whole plain packet into out (cap bytes) with the
// header's flags and session and the packet's own type; they return the bytes
// written, or 0 (missing argument, value out of range, cap too small) and then
// write nothing. Decoders take a plain packet and return 0, or -1 when it is
// refused (outputs then unspecified); they require magic, version 1 and their
// own type, and ignore bytes past a fixed-size packet. Returned data pointers
// point into pkt.

// Writes the header alone with hdr->type (KEYFRAME_REQUEST, SESSION_END).
size_t tesk_encode_header(uint8_t *out, size_t cap, const tesk_header *hdr);
// Checks length, magic and version 1 only.
[[nodiscard]] int tesk_decode_header(const uint8_t *pkt, size_t len, tesk_header *hdr);

size_t tesk_encode_hello(uint8_t *out, size_t cap, const tesk_header *hdr, const tesk_hello *hello);
// Accepts 39..43 bytes; missing trailing bytes read as 0.
[[nodiscard]] int tesk_decode_hello(const uint8_t *pkt, size_t len, tesk_hello *hello);

size_t tesk_encode_hello_ack(uint8_t *out, size_t cap, const tesk_header *hdr, const tesk_hello_ack *ack);
// Accepts 22 bytes; the missing host OS reads as 0.
[[nodiscard]] int tesk_decode_hello_ack(const uint8_t *pkt, size_t len, tesk_hello_ack *ack);

// PING carries sequence and sender time; PONG adds the reply time.
size_t tesk_encode_ping(uint8_t *out, size_t cap, const tesk_header *hdr, const tesk_ping *ping);
size_t tesk_encode_pong(uint8_t *out, size_t cap, const tesk_header *hdr, const tesk_ping *pong);
// Decodes either type; a PING gives reply time 0.
[[nodiscard]] int tesk_decode_ping(const uint8_t *pkt, size_t len, tesk_ping *ping);

size_t tesk_encode_client_stats(uint8_t *out, size_t cap, const tesk_header *hdr,
                                const tesk_client_stats *stats);
[[nodiscard]] int tesk_decode_client_stats(const uint8_t *pkt, size_t len, tesk_client_stats *stats);

// BITRATE_REQUEST, CURSOR_SHAPE_REQUEST or INPUT_ACK, chosen by hdr->type.
size_t tesk_encode_u32_packet(uint8_t *out, size_t cap, const tesk_header *hdr, uint32_t value);
// Refuses any type other than those three.
[[nodiscard]] int tesk_decode_u32_packet(const uint8_t *pkt, size_t len, uint32_t *value);

// The shard's fields are written as given; shard rules belong to the
// packetizer and the reassembler.
size_t tesk_encode_video_shard(uint8_t *out, size_t cap, const tesk_header *hdr,
                               const tesk_shard_header *shard, const uint8_t *payload,
                               size_t payload_len);
// The payload is the rest of the packet.
[[nodiscard]] int tesk_decode_video_shard(const uint8_t *pkt, size_t len, tesk_shard_header *shard,
                            const uint8_t **payload, size_t *payload_len);

// Visibility travels in hdr->flags (TESK_HEADER_FLAG_CURSOR_VISIBLE).
size_t tesk_encode_cursor_pos(uint8_t *out, size_t cap, const tesk_header *hdr,
                              const tesk_cursor_pos *pos);
[[nodiscard]] int tesk_decode_cursor_pos(const uint8_t *pkt, size_t len, tesk_cursor_pos *pos);

size_t tesk_encode_cursor_shape(uint8_t *out, size_t cap, const tesk_header *hdr,
                                const tesk_cursor_shape *shape, const uint8_t *chunk,
                                size_t chunk_len);
// Requires width * height * 4 == total and the chunk to lie within total.
[[nodiscard]] int tesk_decode_cursor_shape(const uint8_t *pkt, size_t len, tesk_cursor_shape *shape,
                             const uint8_t **chunk, size_t *chunk_len);

// At most TESK_MAX_INPUT_EVENTS events; event i carries sequence first + i.
size_t tesk_encode_input(uint8_t *out, size_t cap, const tesk_header *hdr, uint32_t first_seq,
                         const tesk_input_event *events, size_t count);
// events must hold TESK_MAX_INPUT_EVENTS entries.
[[nodiscard]] int tesk_decode_input(const uint8_t *pkt, size_t len, uint32_t *first_seq,
                      tesk_input_event *events, size_t *count);

size_t tesk_encode_mouse_abs(uint8_t *out, size_t cap, const tesk_header *hdr, uint32_t seq,
                             uint16_t x, uint16_t y);
[[nodiscard]] int tesk_decode_mouse_abs(const uint8_t *pkt, size_t len, uint32_t *seq, uint16_t *x,
                          uint16_t *y);

size_t tesk_encode_audio(uint8_t *out, size_t cap, const tesk_header *hdr,
                         const tesk_audio *audio, const uint8_t *opus, size_t opus_len);
// The Opus packet is the rest of the packet.
[[nodiscard]] int tesk_decode_audio(const uint8_t *pkt, size_t len, tesk_audio *audio, const uint8_t **opus,
                      size_t *opus_len);

size_t tesk_encode_discover(uint8_t *out, size_t cap, const tesk_header *hdr, uint32_t nonce);
[[nodiscard]] int tesk_decode_discover(const uint8_t *pkt, size_t len, uint32_t *nonce);

// A name longer than 63 bytes is cut to 63.
size_t tesk_encode_discover_reply(uint8_t *out, size_t cap, const tesk_header *hdr,
                                  const tesk_discover_reply *reply);
[[nodiscard]] int tesk_decode_discover_reply(const uint8_t *pkt, size_t len, tesk_discover_reply *reply);

// Writes exactly 1 or 0.
size_t tesk_encode_audio_control(uint8_t *out, size_t cap, const tesk_header *hdr, bool on);
[[nodiscard]] int tesk_decode_audio_control(const uint8_t *pkt, size_t len, bool *on);

// Requires total 1..TESK_CLIP_MAX_TOTAL and the chunk to lie within total;
// the kind is not checked here.
size_t tesk_encode_clipboard(uint8_t *out, size_t cap, const tesk_header *hdr,
                             const tesk_clip_chunk *chunk, const uint8_t *data, size_t data_len);
[[nodiscard]] int tesk_decode_clipboard(const uint8_t *pkt, size_t len, tesk_clip_chunk *chunk,
                          const uint8_t **data, size_t *data_len);

size_t tesk_encode_clipboard_ack(uint8_t *out, size_t cap, const tesk_header *hdr,
                                 const tesk_clip_ack *ack);
[[nodiscard]] int tesk_decode_clipboard_ack(const uint8_t *pkt, size_t len, tesk_clip_ack *ack);

// A name longer than 63 bytes is cut to 63.
size_t tesk_encode_pair_back(uint8_t *out, size_t cap, const tesk_header *hdr,
                             const tesk_pair_back *pb);
[[nodiscard]] int tesk_decode_pair_back(const uint8_t *pkt, size_t len, tesk_pair_back *pb);

// Writes exactly 1 or 0.
size_t tesk_encode_pair_back_ack(uint8_t *out, size_t cap, const tesk_header *hdr, bool accepted);
[[nodiscard]] int tesk_decode_pair_back_ack(const uint8_t *pkt, size_t len, bool *accepted);
