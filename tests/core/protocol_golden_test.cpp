// Every streaming packet layout, written out byte by byte from the layout
// tables, against the encoders and decoders. A decoder is checked by decoding
// the expected bytes and encoding the result again: the encoder is pinned by
// the same bytes, so any field the decoder misreads shows up as a difference.
#include <gtest/gtest.h>
#include <tesk.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two hex digits at a time and skips single spaces. For example, "ab 0c" gives {0xab, 0x0c}.
// Space runs of any length are allowed, which lets the layouts group fields visually.
Bytes hex(const char *text) {
  Bytes out;
  for (const char *p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    // std::stoi parses exactly the two-character substring in base 16.
    out.push_back(uint8_t(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

// Session 0x04030201 is written little-endian, so it appears as 01 02 03 04 in every layout that
// uses this header.
const tesk_header kHdr{0, 0, 0x04030201};
tesk_header hdr_of(uint8_t type, uint8_t flags = 0, uint32_t session = 0x04030201) {
  return tesk_header{type, flags, session};
}

// Decodes pkt with the packet decoder, then the header decoder, and encodes
// the result into out again. 0 when the packet decoder refuses; a packet
// that only the header decoder refuses gives kHeaderOnlyRefused, so each
// packet decoder's own checks are what the refusal tests see.
constexpr size_t kHeaderOnlyRefused = ~size_t(0);
using Redo = std::function<size_t(const uint8_t *pkt, size_t len, uint8_t *out, size_t cap)>;
using Encode = std::function<size_t(uint8_t *out, size_t cap)>;

// Pairs one expected byte layout with an encoder that must produce it and a round trip that must
// reproduce it. min_len drives the truncation checks.
struct GoldenCase {
  const char *name;
  const char *bytes;
  size_t min_len;  // shortest length the decoder accepts for these bytes
  Encode encode;
  Redo redo;
  bool any_type = false;  // the header decoder accepts every type
};

// Packet decoder first, so that its refusal yields 0. The header is decoded afterwards and fed
// back to the encoder, so type, flags and session must survive the round trip too.
template <class Rec, class Dec, class Enc>
Redo redo_record(Dec dec, Enc enc) {
  return [dec, enc](const uint8_t *pkt, size_t len, uint8_t *out, size_t cap) -> size_t {
    tesk_header h{};
    // The record starts zeroed, so any field the decoder leaves unset re-encodes as 0 and breaks
    // the byte comparison.
    Rec rec{};
    if (dec(pkt, len, &rec) != 0) return 0;
    if (tesk_decode_header(pkt, len, &h) != 0) return kHeaderOnlyRefused;
    return enc(out, cap, &h, &rec);
  };
}

template <class Rec, class Dec, class Enc>
Redo redo_with_data(Dec dec, Enc enc) {
  return [dec, enc](const uint8_t *pkt, size_t len, uint8_t *out, size_t cap) -> size_t {
    tesk_header h{};
    Rec rec{};
    const uint8_t *data = nullptr;
    size_t n = 0;
    if (dec(pkt, len, &rec, &data, &n) != 0) return 0;
    if (tesk_decode_header(pkt, len, &h) != 0) return kHeaderOnlyRefused;
    // The data pointer must be the packet's own tail, pkt+len-n; a copy or an offset error returns
    // 0.
    if (data != pkt + (len - n)) return 0;  // data must point into the packet
    return enc(out, cap, &h, &rec, data, n);
  };
}

// For decoders that yield a single uint32_t or bool rather than a record.
template <class Val, class Dec, class Enc>
Redo redo_value(Dec dec, Enc enc) {
  return [dec, enc](const uint8_t *pkt, size_t len, uint8_t *out, size_t cap) -> size_t {
    tesk_header h{};
    Val v{};
    if (dec(pkt, len, &v) != 0) return 0;
    if (tesk_decode_header(pkt, len, &h) != 0) return kHeaderOnlyRefused;
    return enc(out, cap, &h, v);
  };
}

std::vector<GoldenCase> golden_cases() {
  // Static storage lets the encode lambdas use these arrays without capturing, and they stay valid
  // after golden_cases returns.
  static const uint8_t shard_payload[] = {0xde, 0xad, 0xbe, 0xef};
  static const uint8_t cursor_chunk[] = {1, 2, 3, 4, 5, 6, 7, 8};
  static const uint8_t opus[] = {0xfc, 0xff, 0xfe};
  static const uint8_t clip_data[] = {'a', 'b', 'c'};

  std::vector<GoldenCase> cases;
  // A header-only packet: its round trip uses the header codec itself, and any_type is set because
  // that decoder accepts every type byte.
  cases.push_back({"KEYFRAME_REQUEST", "50 01 05 00 01 02 03 04", 8,
                   [](uint8_t *o, size_t c) {
                     tesk_header h = hdr_of(TESK_PKT_KEYFRAME_REQUEST);
                     return tesk_encode_header(o, c, &h);
                   },
                   [](const uint8_t *p, size_t n, uint8_t *o, size_t c) -> size_t {
                     tesk_header h{};
                     return tesk_decode_header(p, n, &h) ? 0 : tesk_encode_header(o, c, &h);
                   },
                   true});
  // Also header-only, with 8 as the minimum and the full length.
  cases.push_back({"SESSION_END", "50 01 08 00 01 02 03 04", 8,
                   [](uint8_t *o, size_t c) {
                     tesk_header h = hdr_of(TESK_PKT_SESSION_END);
                     return tesk_encode_header(o, c, &h);
                   },
                   [](const uint8_t *p, size_t n, uint8_t *o, size_t c) -> size_t {
                     tesk_header h{};
                     return tesk_decode_header(p, n, &h) ? 0 : tesk_encode_header(o, c, &h);
                   },
                   true});
  // Full length 43 with minimum 39, the same cut-off the edge test shows for trailing fields.
  cases.push_back({"HELLO",
                   "50 01 01 00 01 02 03 04  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                   "  80 07 38 04 3c 00 45 23 01 00 b0 04 02 00 01 03 02 01 00",
                   39,
                   [](uint8_t *o, size_t c) {
                     tesk_hello r{};
                     r.max_width = 1920;
                     r.max_height = 1080;
                     r.frame_rate = 60;
                     r.bitrate_kbps = 0x12345;
                     r.max_datagram = 1200;
                     r.codec = TESK_CODEC_H264;
                     r.audio = 1;
                     r.display_mode = 3;
                     r.screen_index = 2;
                     r.flag = 1;
                     return tesk_encode_hello(o, c, &kHdr, &r);
                   },
                   redo_record<tesk_hello>(tesk_decode_hello, tesk_encode_hello)});
  // Full length 23; the minimum of 22 drops only host_os.
  cases.push_back({"HELLO_ACK", "50 01 02 00 01 02 03 04  00 02 80 07 38 04 3c 00 78 05 45 23 01 00 02",
                   22,
                   [](uint8_t *o, size_t c) {
                     tesk_hello_ack r{};
                     r.status = TESK_HELLO_OK;
                     r.codec = TESK_CODEC_H264;
                     r.width = 1920;
                     r.height = 1080;
                     r.frame_rate = 60;
                     r.max_datagram = 1400;
                     r.bitrate_kbps = 0x12345;
                     r.host_os = 2;
                     return tesk_encode_hello_ack(o, c, &kHdr, &r);
                   },
                   redo_record<tesk_hello_ack>(tesk_decode_hello_ack, tesk_encode_hello_ack)});
  // The reply time 0xffff is not written. The decoder therefore returns 0, and re-encoding gives
  // the same 20 bytes.
  cases.push_back({"PING", "50 01 03 00 01 02 03 04  44 33 22 11 08 07 06 05 04 03 02 01", 20,
                   [](uint8_t *o, size_t c) {
                     tesk_ping r{0x11223344, 0x0102030405060708, 0xffff};  // reply time not sent
                     return tesk_encode_ping(o, c, &kHdr, &r);
                   },
                   redo_record<tesk_ping>(tesk_decode_ping, tesk_encode_ping)});
  // The same record with the pong encoder, which appends the reply time and makes 28 bytes. The
  // shared ping decoder must read it.
  cases.push_back({"PONG",
                   "50 01 04 00 01 02 03 04  44 33 22 11 08 07 06 05 04 03 02 01"
                   "  18 17 16 15 14 13 12 11",
                   28,
                   [](uint8_t *o, size_t c) {
                     tesk_ping r{0x11223344, 0x0102030405060708, 0x1112131415161718};
                     return tesk_encode_pong(o, c, &kHdr, &r);
                   },
                   redo_record<tesk_ping>(tesk_decode_ping, tesk_encode_pong)});
  cases.push_back({"CLIENT_STATS",
                   "50 01 06 00 01 02 03 04  01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00"
                   "  03 02 01 00 d0 c0 b0 a0",
                   32,
                   [](uint8_t *o, size_t c) {
                     tesk_client_stats r{1, 2, 3, 4, 0x010203, 0xa0b0c0d0};
                     return tesk_encode_client_stats(o, c, &kHdr, &r);
                   },
                   redo_record<tesk_client_stats>(tesk_decode_client_stats, tesk_encode_client_stats)});
  // The type is given in decimal; the header bytes show it in hex, for example 34 as 22 and 50 as
  // 32.
  struct U32Case {
    const char *name, *bytes;
    uint8_t type;
    uint32_t value;
  };
  for (const U32Case &u : {U32Case{"BITRATE_REQUEST", "50 01 07 00 01 02 03 04  20 4e 00 00", 7, 20000},
                           U32Case{"CURSOR_SHAPE_REQUEST", "50 01 22 00 01 02 03 04  ef be ad de", 34,
                                   0xdeadbeef},
                           U32Case{"INPUT_ACK", "50 01 32 00 01 02 03 04  00 00 00 80", 50, 0x80000000}}) {
    // u is captured by value because the loop variable dies before the cases run.
    cases.push_back({u.name, u.bytes, 12,
                     [u](uint8_t *o, size_t c) {
                       tesk_header h = hdr_of(u.type);
                       return tesk_encode_u32_packet(o, c, &h, u.value);
                     },
                     redo_value<uint32_t>(tesk_decode_u32_packet, tesk_encode_u32_packet)});
  }
  // The header passed has type 0, yet the bytes carry the discover type, so the encoder writes its
  // own type byte.
  cases.push_back({"DISCOVER", "50 01 09 00 00 00 00 00  78 56 34 12", 12,
                   [](uint8_t *o, size_t c) {
                     tesk_header h = hdr_of(0, 0, 0);
                     return tesk_encode_discover(o, c, &h, 0x12345678);
                   },
                   redo_value<uint32_t>(tesk_decode_discover, tesk_encode_discover)});
  // Minimum 28 is the fixed 24 bytes plus the 4-byte name.
  cases.push_back({"DISCOVER_REPLY",
                   "50 01 0a 00 00 00 00 00  78 56 34 12 be ba fe ca 94 26 00 0a a0 05 01 04"
                   "  44 65 73 6b",
                   28,
                   [](uint8_t *o, size_t c) {
                     tesk_header h = hdr_of(0, 0, 0);
                     tesk_discover_reply r{};
                     r.nonce = 0x12345678;
                     r.host_id = 0xcafebabe;
                     r.port = 9876;
                     r.width = 2560;
                     r.height = 1440;
                     r.in_use = 1;
                     r.name_len = 4;
                     std::memcpy(r.name, "Desk", 4);
                     return tesk_encode_discover_reply(o, c, &h, &r);
                   },
                   redo_record<tesk_discover_reply>(tesk_decode_discover_reply,
                                                    tesk_encode_discover_reply)});
  cases.push_back({"AUDIO_CONTROL", "50 01 0b 00 01 02 03 04  01", 9,
                   [](uint8_t *o, size_t c) { return tesk_encode_audio_control(o, c, &kHdr, true); },
                   redo_value<bool>(tesk_decode_audio_control, tesk_encode_audio_control)});
  // Minimum 21 is the header alone, since a chunk may be empty; the 3 trailing bytes are the data.
  cases.push_back({"CLIPBOARD",
                   "50 01 0c 00 01 02 03 04  07 00 00 00 01 0a 00 00 00 04 00 00 00  61 62 63", 21,
                   [](uint8_t *o, size_t c) {
                     tesk_clip_chunk r{7, TESK_CLIP_TEXT, 10, 4};
                     return tesk_encode_clipboard(o, c, &kHdr, &r, clip_data, sizeof clip_data);
                   },
                   redo_with_data<tesk_clip_chunk>(tesk_decode_clipboard, tesk_encode_clipboard)});
  // 14 fixed bytes plus two 8-byte ranges make 30; the third range must not appear.
  cases.push_back({"CLIPBOARD_ACK",
                   "50 01 0d 00 01 02 03 04  07 00 00 00 01 02  00 00 00 00 00 01 00 00"
                   "  00 02 00 00 10 00 00 00",
                   30,
                   [](uint8_t *o, size_t c) {
                     tesk_clip_ack r{};
                     r.item = 7;
                     r.status = 1;
                     r.range_count = 2;
                     r.ranges[0] = {0, 0x100};
                     r.ranges[1] = {0x200, 0x10};
                     r.ranges[2] = {0xffffffff, 0xffffffff};  // beyond the count: not sent
                     return tesk_encode_clipboard_ack(o, c, &kHdr, &r);
                   },
                   redo_record<tesk_clip_ack>(tesk_decode_clipboard_ack, tesk_encode_clipboard_ack)});
  // 12 fixed bytes, two 4-byte addresses and a 2-byte name make 22.
  cases.push_back({"PAIR_BACK", "50 01 0e 00 01 02 03 04  94 26 02 c0 a8 01 14 0a 00 00 05 02 50 43", 22,
                   [](uint8_t *o, size_t c) {
                     tesk_pair_back r{};
                     r.port = 9876;
                     r.addr_count = 2;
                     const uint8_t a0[4] = {192, 168, 1, 20}, a1[4] = {10, 0, 0, 5};
                     // Addresses are copied as raw bytes, so their wire order equals their order
                     // in memory on any host.
                     std::memcpy(&r.addrs[0], a0, 4);
                     std::memcpy(&r.addrs[1], a1, 4);
                     r.addrs[2] = 0x01010101;  // beyond the count: not sent
                     r.name_len = 2;
                     std::memcpy(r.name, "PC", 2);
                     return tesk_encode_pair_back(o, c, &kHdr, &r);
                   },
                   redo_record<tesk_pair_back>(tesk_decode_pair_back, tesk_encode_pair_back)});
  cases.push_back({"PAIR_BACK_ACK", "50 01 0f 00 01 02 03 04  01", 9,
                   [](uint8_t *o, size_t c) { return tesk_encode_pair_back_ack(o, c, &kHdr, true); },
                   redo_value<bool>(tesk_decode_pair_back_ack, tesk_encode_pair_back_ack)});
  // Minimum 42 is the shard header with no payload; the 4 trailing bytes match payload_size.
  cases.push_back({"VIDEO_SHARD",
                   "50 01 10 00 01 02 03 04  04 03 02 01 01 00 03 00 05 0a 02 01 04 00"
                   "  56 34 12 00 00 10 00 00 55 44 33 22 11 00 00 00 39 30 00 00  de ad be ef",
                   42,
                   [](uint8_t *o, size_t c) {
                     tesk_shard_header r{};
                     r.frame_number = 0x01020304;
                     r.block_index = 1;
                     r.block_count = 3;
                     r.shard_index = 5;
                     r.data_shards = 10;
                     r.repair_shards = 2;
                     r.frame_flags = 1;
                     r.payload_size = 4;
                     r.frame_size = 0x123456;
                     r.block_offset = 0x1000;
                     r.capture_us = 0x1122334455;
                     r.encode_us = 12345;
                     return tesk_encode_video_shard(o, c, &kHdr, &r, shard_payload, sizeof shard_payload);
                   },
                   redo_with_data<tesk_shard_header>(tesk_decode_video_shard, tesk_encode_video_shard)});
  // The header passed has type 0 but carries the visible flag. The encoder writes its own type
  // while the flags byte comes through as given.
  cases.push_back({"CURSOR_POS", "50 01 20 01 01 02 03 04  00 80 ff ff 2a 00 00 00", 16,
                   [](uint8_t *o, size_t c) {
                     tesk_header h = hdr_of(0, TESK_HEADER_FLAG_CURSOR_VISIBLE);
                     tesk_cursor_pos r{0x8000, 0xffff, 42};
                     return tesk_encode_cursor_pos(o, c, &h, &r);
                   },
                   redo_record<tesk_cursor_pos>(tesk_decode_cursor_pos, tesk_encode_cursor_pos)});
  // Minimum 28 is the cursor shape header; the 8-byte chunk follows.
  cases.push_back({"CURSOR_SHAPE",
                   "50 01 21 00 01 02 03 04  2a 00 00 00 04 00 01 00 01 00 00 00 10 00 00 00"
                   "  08 00 00 00  01 02 03 04 05 06 07 08",
                   28,
                   [](uint8_t *o, size_t c) {
                     tesk_cursor_shape r{42, 4, 1, 1, 0, 16, 8};
                     return tesk_encode_cursor_shape(o, c, &kHdr, &r, cursor_chunk, sizeof cursor_chunk);
                   },
                   redo_with_data<tesk_cursor_shape>(tesk_decode_cursor_shape, tesk_encode_cursor_shape)});
  // 13 fixed bytes plus two 12-byte events make 37. The -3 motion value shows as fd ff ff ff,
  // 32-bit two's complement.
  cases.push_back({"INPUT",
                   "50 01 30 00 01 02 03 04  64 00 00 00 02"
                   "  04 01 04 00 00 00 00 00 00 00 00 00"
                   "  01 00 00 00 fd ff ff ff 45 23 01 00",
                   37,
                   [](uint8_t *o, size_t c) {
                     const tesk_input_event ev[2] = {{TESK_INPUT_KEY, 1, 0x04, 0, 0},
                                                     {TESK_INPUT_MOTION, 0, 0, -3, 0x12345}};
                     return tesk_encode_input(o, c, &kHdr, 100, ev, 2);
                   },
                   [](const uint8_t *p, size_t n, uint8_t *o, size_t c) -> size_t {
                     tesk_header h{};
                     uint32_t first = 0;
                     tesk_input_event ev[TESK_MAX_INPUT_EVENTS];
                     size_t count = 0;
                     if (tesk_decode_input(p, n, &first, ev, &count)) return 0;
                     if (tesk_decode_header(p, n, &h)) return kHeaderOnlyRefused;
                     return tesk_encode_input(o, c, &h, first, ev, count);
                   }});
  // A custom round trip, because the decoder returns three separate values.
  cases.push_back({"MOUSE_ABS", "50 01 31 00 01 02 03 04  00 00 00 01 34 12 dc fe", 16,
                   [](uint8_t *o, size_t c) { return tesk_encode_mouse_abs(o, c, &kHdr, 0x01000000, 0x1234, 0xfedc); },
                   [](const uint8_t *p, size_t n, uint8_t *o, size_t c) -> size_t {
                     tesk_header h{};
                     uint32_t seq = 0;
                     uint16_t x = 0, y = 0;
                     if (tesk_decode_mouse_abs(p, n, &seq, &x, &y)) return 0;
                     if (tesk_decode_header(p, n, &h)) return kHeaderOnlyRefused;
                     return tesk_encode_mouse_abs(o, c, &h, seq, x, y);
                   }});
  // The 20-byte audio header, then 3 data bytes; minimum 20 allows empty data.
  cases.push_back({"AUDIO", "50 01 40 00 01 02 03 04  09 00 00 00 08 07 06 05 04 03 02 01  fc ff fe", 20,
                   [](uint8_t *o, size_t c) {
                     tesk_audio r{9, 0x0102030405060708};
                     return tesk_encode_audio(o, c, &kHdr, &r, opus, sizeof opus);
                   },
                   redo_with_data<tesk_audio>(tesk_decode_audio, tesk_encode_audio)});
  return cases;
}

TEST(ProtocolGolden, EncodersWriteTheLayoutBytes) {
  for (const GoldenCase &c : golden_cases()) {
    SCOPED_TRACE(c.name);
    Bytes want = hex(c.bytes);
    // 16 spare bytes of 0xaa leave room to see whether the encoder claims more than the layout's
    // length.
    Bytes out(want.size() + 16, 0xaa);
    ASSERT_EQ(c.encode(out.data(), out.size()), want.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + want.size()), want);
    // Exactly enough room also works; one byte less writes nothing at all.
    Bytes exact(want.size());
    EXPECT_EQ(c.encode(exact.data(), exact.size()), want.size());
    Bytes small(want.size() - 1, 0xaa);
    // One byte too small returns 0, and the buffer must stay unchanged.
    EXPECT_EQ(c.encode(small.data(), small.size()), 0u);
    EXPECT_EQ(small, Bytes(want.size() - 1, 0xaa));
    // A null output is refused even with ample capacity.
    EXPECT_EQ(c.encode(nullptr, 4096), 0u);
  }
}

TEST(ProtocolGolden, DecodersReadEveryField) {
  for (const GoldenCase &c : golden_cases()) {
    SCOPED_TRACE(c.name);
    Bytes pkt = hex(c.bytes);
    Bytes out(pkt.size() + 16);
    // Re-encoding the decoded packet must give back exactly its length and bytes, so a misread
    // field shows as a byte difference.
    ASSERT_EQ(c.redo(pkt.data(), pkt.size(), out.data(), out.size()), pkt.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + pkt.size()), pkt);
  }
}

// Truncation, a sealed or foreign version, a bad magic and a foreign type are
// refused by every decoder, the header decoder included where it applies.
TEST(ProtocolGolden, DecodersRefuseDamagedPackets) {
  for (const GoldenCase &c : golden_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes pkt = hex(c.bytes);
    uint8_t out[512];
    // For header-only cases, min_len-1 is 7, the same as the next check.
    EXPECT_EQ(c.redo(pkt.data(), c.min_len - 1, out, sizeof out), 0u) << "short by one";
    EXPECT_EQ(c.redo(pkt.data(), 7, out, sizeof out), 0u) << "shorter than a header";
    // A null packet with a non-zero length must be refused.
    EXPECT_EQ(c.redo(nullptr, pkt.size(), out, sizeof out), 0u);
    struct Damage {
      size_t at;
      uint8_t value;
      const char *what;
    };
    for (Damage d : {Damage{1, TESK_VERSION_SEALED, "sealed version"}, Damage{1, 0, "version 0"},
                     Damage{0, 0x51, "magic"}, Damage{2, 0xee, "type"}}) {
      // Header-only decoders accept any type, so type damage is not expected to fail there.
      if (c.any_type && d.at == 2) continue;
      Bytes bad = pkt;
      bad[d.at] = d.value;
      // A packet the packet decoder accepts but the header decoder refuses returns
      // kHeaderOnlyRefused, not 0. So each damage must be caught by the packet decoder itself.
      EXPECT_EQ(c.redo(bad.data(), bad.size(), out, sizeof out), 0u) << d.what;
    }
    Bytes sealed = pkt;
    sealed[1] = TESK_VERSION_SEALED;
    tesk_header h{};
    // Checks the header decoder directly, since the round trips above never let its refusal count.
    EXPECT_EQ(tesk_decode_header(sealed.data(), sealed.size(), &h), -1);
  }
}

}  // namespace
