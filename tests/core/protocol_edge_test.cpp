// Length, count, name and offset rules of the plain packet codecs, and the
// tolerance for short packets from older peers.
#include <gtest/gtest.h>
#include <tesk.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Shared header for the encoders in this file: type 0, flags 0, session 7. Encoders that take a
// record write their own type byte, so the 0 type does not reach the wire for them.
const tesk_header kHdr{0, 0, 7};

// A plain packet of `size` bytes with the given type; the payload is filler
// the caller overwrites where it matters.
Bytes packet(uint8_t type, size_t size, uint8_t fill = 0x5a) {
  Bytes p(size, fill);
  p[0] = TESK_MAGIC;
  p[1] = TESK_VERSION_PLAIN;
  p[2] = type;
  p[3] = 0;
  // The session is cleared so that fill bytes never land in the header's session field.
  std::memset(p.data() + 4, 0, 4);
  return p;
}
// Writes little-endian, low byte first. For example, 0x1234 becomes 34 12. This matches how the
// codecs lay out multi-byte fields.
void put16(Bytes &p, size_t at, uint16_t v) {
  p[at] = uint8_t(v);
  p[at + 1] = uint8_t(v >> 8);
}
// Little-endian over four bytes. For example, 0xa1b2c3d4 becomes d4 c3 b2 a1, which the header
// test reads back as the session.
void put32(Bytes &p, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[at + i] = uint8_t(v >> (8 * i));
}

TEST(ProtocolEdges, ShortHelloReadsMissingTrailingBytesAsZero) {
  tesk_hello full{};
  full.max_width = 1280;
  full.audio = 1;
  full.display_mode = 4;
  full.screen_index = 3;
  full.flag = 1;
  full.reserved2 = 9;
  uint8_t buf[TESK_HELLO_SIZE];
  ASSERT_EQ(tesk_encode_hello(buf, sizeof buf, &kHdr, &full), TESK_HELLO_SIZE);

  struct Case {
    size_t len;
    int result;
    uint8_t display_mode, screen_index, flag, reserved2;
  };
  // The cases truncate one full encoding. At 38 bytes the packet is refused, and at 39 it is
  // accepted with all trailing fields 0. At 42 the three bytes 39 to 41 supply display_mode,
  // screen_index and flag, while reserved2 stays 0. Only at 43 does reserved2 arrive.
  for (Case c : {Case{38, -1, 0, 0, 0, 0}, Case{39, 0, 0, 0, 0, 0}, Case{42, 0, 4, 3, 1, 0},
                 Case{43, 0, 4, 3, 1, 9}}) {
    SCOPED_TRACE(c.len);
    tesk_hello h;
    // Filling with 0xee means a trailing field that the decoder did not set to 0 itself shows up
    // as 0xee, not as a lucky zero.
    std::memset(&h, 0xee, sizeof h);
    ASSERT_EQ(tesk_decode_hello(buf, c.len, &h), c.result);
    // A refused prefix promises nothing about the record, so its fields are not checked.
    if (c.result != 0) continue;
    EXPECT_EQ(h.max_width, 1280);
    EXPECT_EQ(h.audio, 1);
    EXPECT_EQ(h.display_mode, c.display_mode);
    EXPECT_EQ(h.screen_index, c.screen_index);
    EXPECT_EQ(h.flag, c.flag);
    EXPECT_EQ(h.reserved2, c.reserved2);
  }

  tesk_hello_ack ack{};
  ack.width = 800;
  ack.host_os = 2;
  uint8_t abuf[TESK_HELLO_ACK_SIZE];
  ASSERT_EQ(tesk_encode_hello_ack(abuf, sizeof abuf, &kHdr, &ack), TESK_HELLO_ACK_SIZE);
  tesk_hello_ack got;
  std::memset(&got, 0xee, sizeof got);
  // A 22-byte ack lacks only its last byte, so host_os reads as 0 while width, which sits earlier,
  // survives. At 21 bytes the packet is below the minimum and is refused.
  ASSERT_EQ(tesk_decode_hello_ack(abuf, 22, &got), 0);
  EXPECT_EQ(got.width, 800);
  EXPECT_EQ(got.host_os, 0);  // unknown
  EXPECT_EQ(tesk_decode_hello_ack(abuf, 21, &got), -1);
}

TEST(ProtocolEdges, PingDecoderSizesByType) {
  struct Case {
    uint8_t type;
    size_t len;
    int result;
  };
  // A PING needs 20 bytes and a PONG needs 28; each is refused one byte short of its size. A
  // 28-byte PING is still accepted, but its trailing 8 bytes are ignored.
  for (Case c : {Case{TESK_PKT_PING, 19, -1}, Case{TESK_PKT_PING, 20, 0}, Case{TESK_PKT_PING, 28, 0},
                 Case{TESK_PKT_PONG, 20, -1}, Case{TESK_PKT_PONG, 27, -1}, Case{TESK_PKT_PONG, 28, 0}}) {
    SCOPED_TRACE(testing::Message() << int(c.type) << " / " << c.len);
    // The 0x11 filler makes every payload field read back as repeated 0x11 bytes, so sequence must
    // be 0x11111111.
    Bytes p = packet(c.type, c.len, 0x11);
    tesk_ping ping{};
    ASSERT_EQ(tesk_decode_ping(p.data(), p.size(), &ping), c.result);
    if (c.result == 0) {
      EXPECT_EQ(ping.sequence, 0x11111111u);
      // A PING never carries a reply time, even when bytes follow.
      EXPECT_EQ(ping.reply_time_us, c.type == TESK_PKT_PING ? 0u : 0x1111111111111111u);
    }
  }
}

TEST(ProtocolEdges, U32PacketsOnlyForTheirThreeTypes) {
  // Type 0 and three real types outside the u32 family are refused by both the encoder and the
  // decoder.
  for (int type : {int(TESK_PKT_SESSION_END), int(TESK_PKT_KEYFRAME_REQUEST), int(TESK_PKT_PING), int(TESK_PKT_INPUT), 0}) {
    SCOPED_TRACE(type);
    tesk_header h{uint8_t(type), 0, 1};
    Bytes out(32, 0xaa);
    EXPECT_EQ(tesk_encode_u32_packet(out.data(), out.size(), &h, 5), 0u);
    // A refused encode must leave the output untouched, not partly written.
    EXPECT_EQ(out, Bytes(32, 0xaa));
    Bytes p = packet(uint8_t(type), 12);
    uint32_t v;
    EXPECT_EQ(tesk_decode_u32_packet(p.data(), p.size(), &v), -1);
  }
}

TEST(ProtocolEdges, CursorShapeSizeAndChunkBounds) {
  struct Case {
    uint16_t width, height;
    uint32_t total, offset;
    size_t chunk;
    int result;
  };
  // The rules: total must equal width*height*4 computed without 32-bit wrap, and offset+chunk must
  // not pass total. For 2x2 the total is 16, so 15 fails, and offset 12 with a 5-byte chunk ends
  // at 17 and fails. For 65535x65535 the wrapped product is 0xfff80004, and 32768x32768 wraps to
  // 0; both are refused. 65535x16384 gives 0xffff0000 exactly and is accepted.
  const Case cases[] = {
      {2, 2, 16, 0, 16, 0},   {2, 2, 15, 0, 0, -1},   {2, 2, 16, 16, 0, 0},
      {2, 2, 16, 12, 5, -1},  {2, 2, 16, 17, 0, -1},  {0, 0, 0, 0, 0, 0},
      {0, 5, 0, 0, 1, -1},
      // Products past 32 bits must not match their wrapped value.
      {65535, 65535, 0xfff80004u, 0, 0, -1},
      {32768, 32768, 0, 0, 0, -1},
      {65535, 16384, 0xffff0000u, 0xffff0000u, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " total " << c.total << " at "
                                    << c.offset << " +" << c.chunk);
    Bytes p = packet(TESK_PKT_CURSOR_SHAPE, TESK_CURSOR_SHAPE_HEADER_SIZE + c.chunk);
    // Width and height are 16-bit at 12 and 14; total and offset are 32-bit at 20 and 24.
    put16(p, 12, c.width);
    put16(p, 14, c.height);
    put32(p, 20, c.total);
    put32(p, 24, c.offset);
    tesk_cursor_shape s{};
    const uint8_t *chunk = nullptr;
    // Starting n at 99 proves the decoder sets the chunk length, including to 0.
    size_t n = 99;
    ASSERT_EQ(tesk_decode_cursor_shape(p.data(), p.size(), &s, &chunk, &n), c.result);
    if (c.result == 0) {
      EXPECT_EQ(n, c.chunk);
      // The chunk is the rest of the packet after the fixed header, returned as a pointer into the
      // packet, not a copy.
      EXPECT_EQ(chunk, p.data() + TESK_CURSOR_SHAPE_HEADER_SIZE);
    }
  }
}

TEST(ProtocolEdges, ClipboardTotalAndChunkBoundsOnBothSides) {
  struct Case {
    uint32_t total, offset;
    size_t chunk;
    bool ok;
  };
  // A total of 0 or above TESK_CLIP_MAX_TOTAL is refused, and offset+chunk must stay within total.
  // For example, total 10 with offset 8 accepts 2 bytes but refuses 3, and offset 11 fails even
  // with no data.
  const Case cases[] = {
      {0, 0, 0, false},
      {TESK_CLIP_MAX_TOTAL + 1, 0, 0, false},
      {TESK_CLIP_MAX_TOTAL, TESK_CLIP_MAX_TOTAL, 0, true},
      {TESK_CLIP_MAX_TOTAL, TESK_CLIP_MAX_TOTAL, 1, false},
      {1, 0, 1, true},
      {10, 11, 0, false},
      {10, 8, 2, true},
      {10, 8, 3, false},
      {0xffffffffu, 0xfffffff0u, 4, false},
  };
  const Bytes data(8, 0x33);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "total " << c.total << " at " << c.offset << " +" << c.chunk);
    Bytes p = packet(TESK_PKT_CLIPBOARD, TESK_CLIPBOARD_HEADER_SIZE + c.chunk);
    p[12] = 77;  // an unknown kind is the engine's business, not the codec's
    // The kind byte is at 12, then the 32-bit total at 13 and the 32-bit offset at 17.
    put32(p, 13, c.total);
    put32(p, 17, c.offset);
    tesk_clip_chunk got{};
    const uint8_t *d = nullptr;
    size_t n = 0;
    EXPECT_EQ(tesk_decode_clipboard(p.data(), p.size(), &got, &d, &n), c.ok ? 0 : -1);

    // The encoder gets the same values and must apply the same rules, returning 0 where the
    // decoder refuses. The 64-byte buffer holds every accepted case here.
    tesk_clip_chunk chunk{1, 77, c.total, c.offset};
    uint8_t out[64];
    size_t want = c.ok ? TESK_CLIPBOARD_HEADER_SIZE + c.chunk : 0;
    EXPECT_EQ(tesk_encode_clipboard(out, sizeof out, &kHdr, &chunk, data.data(), c.chunk), want);
  }
}

// The encoders that append caller data refuse data without a pointer and data
// longer than the buffer (whose size sum could otherwise wrap).
TEST(ProtocolEdges, DataEncodersRefuseBadDataArguments) {
  uint8_t out[64];
  const uint8_t data[4] = {1, 2, 3, 4};
  tesk_cursor_shape shape{1, 1, 1, 0, 0, 4, 0};
  tesk_audio audio{1, 2};
  tesk_clip_chunk clip{1, TESK_CLIP_TEXT, 4, 0};
  tesk_shard_header shard{};
  // Adding a header size to this length wraps size_t, so a plain sum check would pass it.
  const size_t huge = ~size_t(0) - 10;
  EXPECT_EQ(tesk_encode_cursor_shape(out, sizeof out, &kHdr, &shape, nullptr, 4), 0u);
  EXPECT_EQ(tesk_encode_cursor_shape(out, sizeof out, &kHdr, &shape, data, huge), 0u);
  EXPECT_EQ(tesk_encode_audio(out, sizeof out, &kHdr, &audio, nullptr, 4), 0u);
  EXPECT_EQ(tesk_encode_audio(out, sizeof out, &kHdr, &audio, data, huge), 0u);
  EXPECT_EQ(tesk_encode_clipboard(out, sizeof out, &kHdr, &clip, nullptr, 4), 0u);
  EXPECT_EQ(tesk_encode_video_shard(out, sizeof out, &kHdr, &shard, nullptr, 4), 0u);
  EXPECT_EQ(tesk_encode_video_shard(out, sizeof out, &kHdr, &shard, data, huge), 0u);
  // No data at all is fine.
  EXPECT_EQ(tesk_encode_audio(out, sizeof out, &kHdr, &audio, nullptr, 0), TESK_AUDIO_HEADER_SIZE);
  // A missing header or record is refused too.
  EXPECT_EQ(tesk_encode_audio(out, sizeof out, nullptr, &audio, data, 4), 0u);
  EXPECT_EQ(tesk_encode_audio(out, sizeof out, &kHdr, nullptr, data, 4), 0u);
}

TEST(ProtocolEdges, InputEventCountLimits) {
  struct Case {
    uint8_t count;
    size_t len;
    int result;
  };
  // The count byte is at 12 after a 13-byte minimum, and each event takes 12 bytes. Two events
  // therefore need 37 bytes, so 36 fails. More than 64 events (TESK_MAX_INPUT_EVENTS) are refused
  // even when the bytes are present.
  for (Case c : {Case{0, 13, 0}, Case{2, 36, -1}, Case{2, 37, 0}, Case{64, 13 + 12 * 64, 0},
                 Case{65, 13 + 12 * 65, -1}, Case{255, 13 + 12 * 255, -1}}) {
    SCOPED_TRACE(testing::Message() << int(c.count) << " events in " << c.len);
    Bytes p = packet(TESK_PKT_INPUT, c.len);
    p[12] = c.count;
    uint32_t first;
    // The array has room for the maximum count, so the decoder is never asked to write past it.
    tesk_input_event ev[TESK_MAX_INPUT_EVENTS];
    size_t n = 99;
    ASSERT_EQ(tesk_decode_input(p.data(), p.size(), &first, ev, &n), c.result);
    if (c.result == 0) {
      EXPECT_EQ(n, c.count);
    }
  }

  tesk_input_event ev[TESK_MAX_INPUT_EVENTS + 1] = {};
  std::vector<uint8_t> out(1024);
  // The buffer has room for 65 events (13+780 bytes), so the refusal comes from the count limit
  // alone.
  EXPECT_EQ(tesk_encode_input(out.data(), out.size(), &kHdr, 1, ev, 65), 0u);
  // With no event pointer, only a count of 0 is accepted, which gives the bare 13-byte packet.
  EXPECT_EQ(tesk_encode_input(out.data(), out.size(), &kHdr, 1, nullptr, 1), 0u);
  EXPECT_EQ(tesk_encode_input(out.data(), out.size(), &kHdr, 1, nullptr, 0), TESK_INPUT_MIN_SIZE);
  EXPECT_EQ(tesk_encode_input(out.data(), out.size(), &kHdr, 1, ev, 64), 13u + 12 * 64);
}

TEST(ProtocolEdges, ClipboardAckRangeCountLimits) {
  struct Case {
    uint8_t count;
    size_t len;
    int result;
  };
  // The range count is at byte 13 after a 14-byte minimum, and each range is 8 bytes. Three ranges
  // need 38 bytes; the limit is 64 ranges.
  for (Case c : {Case{0, 14, 0}, Case{3, 37, -1}, Case{3, 38, 0}, Case{64, 14 + 8 * 64, 0},
                 Case{65, 14 + 8 * 65, -1}}) {
    SCOPED_TRACE(testing::Message() << int(c.count) << " ranges in " << c.len);
    Bytes p = packet(TESK_PKT_CLIPBOARD_ACK, c.len);
    p[13] = c.count;
    tesk_clip_ack ack;
    ASSERT_EQ(tesk_decode_clipboard_ack(p.data(), p.size(), &ack), c.result);
    if (c.result == 0) {
      EXPECT_EQ(ack.range_count, c.count);
    }
  }
  tesk_clip_ack ack{};
  ack.range_count = 65;
  uint8_t out[1024];
  // 14+65*8 = 534 bytes fit in the buffer, so the 0 comes from the count.
  EXPECT_EQ(tesk_encode_clipboard_ack(out, sizeof out, &kHdr, &ack), 0u);
}

TEST(ProtocolEdges, DiscoverReplyNameRules) {
  // Decoder: the length byte at 23, the name after it.
  struct Case {
    uint8_t name_len;
    size_t len;
    int result;
  };
  // The packet length must cover 24+name_len, so 5 needs 29 and 28 fails. Names longer than 63
  // bytes are refused, even 255 with 300 bytes present.
  for (Case c : {Case{0, 24, 0}, Case{5, 29, 0}, Case{5, 28, -1}, Case{63, 87, 0}, Case{64, 88, -1},
                 Case{255, 300, -1}}) {
    SCOPED_TRACE(testing::Message() << int(c.name_len) << " in " << c.len);
    // The 'x' filler is both the name bytes and whatever follows them, so the decoder must cut the
    // name at name_len.
    Bytes p = packet(TESK_PKT_DISCOVER_REPLY, c.len, 'x');
    p[23] = c.name_len;
    tesk_discover_reply r;
    // 0xee poisoning proves the terminator after the name is written by the decoder.
    std::memset(&r, 0xee, sizeof r);
    ASSERT_EQ(tesk_decode_discover_reply(p.data(), p.size(), &r), c.result);
    if (c.result == 0) {
      EXPECT_EQ(r.name_len, c.name_len);
      EXPECT_EQ(std::string(r.name), std::string(c.name_len, 'x'));  // terminated right after
    }
  }

  // Encoder: a longer name is cut to 63 bytes.
  tesk_discover_reply r{};
  r.name_len = 100;
  std::memset(r.name, 'n', sizeof r.name);
  uint8_t out[128];
  // name_len 100 is capped at 63, so the packet is 24+63 bytes and byte 23 reads 63.
  ASSERT_EQ(tesk_encode_discover_reply(out, sizeof out, &kHdr, &r), 24u + 63);
  EXPECT_EQ(out[23], 63);
  tesk_discover_reply back{};
  ASSERT_EQ(tesk_decode_discover_reply(out, 24 + 63, &back), 0);
  EXPECT_EQ(std::string(back.name), std::string(63, 'n'));
}

TEST(ProtocolEdges, PairBackAddressAndNameRules) {
  tesk_pair_back pb{};
  uint8_t out[64];
  // Port, address count and name length with nothing after them make the 12-byte minimum: 8 header
  // + 2 + 1 + 1.
  EXPECT_EQ(tesk_encode_pair_back(out, sizeof out, &kHdr, &pb), 12u);  // the all-zero record
  tesk_pair_back back;
  std::memset(&back, 0xee, sizeof back);
  ASSERT_EQ(tesk_decode_pair_back(out, 12, &back), 0);
  EXPECT_EQ(back.addr_count, 0);
  EXPECT_EQ(back.name_len, 0);
  EXPECT_EQ(back.name[0], '\0');
  // Even with zero addresses, the decoder clears the address slots rather than leaving the 0xee
  // poison.
  EXPECT_EQ(back.addrs[0], 0u);  // unused addresses are cleared

  pb.addr_count = 5;
  // More than four addresses are refused by the encoder.
  EXPECT_EQ(tesk_encode_pair_back(out, sizeof out, &kHdr, &pb), 0u);

  pb.addr_count = 4;
  pb.name_len = 200;
  std::memset(pb.name, 'q', sizeof pb.name);
  EXPECT_EQ(tesk_encode_pair_back(out, sizeof out, &kHdr, &pb), 0u);  // 12 + 16 + 63 does not fit
  uint8_t big[128];
  ASSERT_EQ(tesk_encode_pair_back(big, sizeof big, &kHdr, &pb), 12u + 16 + 63);
  // The name-length byte follows the four 4-byte addresses that start at 11, which puts it at 27;
  // it holds the capped 63.
  EXPECT_EQ(big[11 + 16], 63);

  struct Case {
    uint8_t addrs, name_len;
    size_t len;
    int result;
  };
  // The address count is at 10 with 4 bytes per address, and the name-length byte sits right after
  // the addresses. Four addresses need 28 bytes, and one address with a 3-byte name needs 19. Five
  // addresses and a 64-byte name are refused.
  for (Case c : {Case{5, 0, 12 + 20, -1}, Case{4, 0, 27, -1}, Case{4, 0, 28, 0}, Case{1, 3, 18, -1},
                 Case{1, 3, 19, 0}, Case{0, 64, 12 + 64, -1}}) {
    SCOPED_TRACE(testing::Message() << int(c.addrs) << " addresses, name " << int(c.name_len) << ", "
                                    << c.len << " bytes");
    Bytes p = packet(TESK_PKT_PAIR_BACK, c.len, 'a');
    p[10] = c.addrs;
    // With four addresses in 27 bytes, the name-length slot lies past the end and is not written,
    // so the decoder must refuse on length alone.
    if (11 + 4 * size_t(c.addrs) < p.size()) p[11 + 4 * c.addrs] = c.name_len;
    EXPECT_EQ(tesk_decode_pair_back(p.data(), p.size(), &back), c.result);
  }
}

TEST(ProtocolEdges, BooleanBytesAreExactlyZeroOrOne) {
  uint8_t out[16];
  int any_non_zero = 7;
  // The int argument is non-zero, and the encoder normalizes it to the single byte 1 at offset 8.
  ASSERT_EQ(tesk_encode_audio_control(out, sizeof out, &kHdr, any_non_zero), 9u);
  EXPECT_EQ(out[8], 1);
  ASSERT_EQ(tesk_encode_pair_back_ack(out, sizeof out, &kHdr, false), 9u);
  EXPECT_EQ(out[8], 0);

  // Any non-zero byte received means on / accepted.
  Bytes p = packet(TESK_PKT_AUDIO_CONTROL, 9);
  // 0x80 is neither 0 nor 1, which shows the decoder tests only for non-zero.
  p[8] = 0x80;
  bool on = false;
  ASSERT_EQ(tesk_decode_audio_control(p.data(), p.size(), &on), 0);
  EXPECT_TRUE(on);
}

TEST(ProtocolEdges, VariablePayloadIsTheRestOfThePacket) {
  Bytes p = packet(TESK_PKT_VIDEO_SHARD, TESK_SHARD_HEADER_SIZE);
  // payload_size is a 16-bit field at 20. Here it claims 1200 bytes while none follow, and the
  // decoder still accepts it.
  put16(p, 20, 1200);  // the announced size is the reassembler's check, not the codec's
  tesk_shard_header sh{};
  const uint8_t *payload = nullptr;
  size_t n = 99;
  ASSERT_EQ(tesk_decode_video_shard(p.data(), p.size(), &sh, &payload, &n), 0);
  EXPECT_EQ(sh.payload_size, 1200);
  // The payload length comes from the packet length, not from payload_size.
  EXPECT_EQ(n, 0u);

  // The audio header is 20 bytes, and all 300 bytes after it are the payload.
  Bytes a = packet(TESK_PKT_AUDIO, 20 + 300);
  tesk_audio audio{};
  ASSERT_EQ(tesk_decode_audio(a.data(), a.size(), &audio, &payload, &n), 0);
  EXPECT_EQ(payload, a.data() + 20);
  EXPECT_EQ(n, 300u);
}

TEST(ProtocolEdges, HeaderDecoderChecksOnlyMagicVersionAndLength) {
  Bytes p = packet(0xfe, 8);
  // Flags with the high bit set and a type no decoder knows still pass, because the header decoder
  // does not judge them.
  p[3] = 0x81;
  put32(p, 4, 0xa1b2c3d4);
  tesk_header h{};
  ASSERT_EQ(tesk_decode_header(p.data(), p.size(), &h), 0);
  EXPECT_EQ(h.type, 0xfe);
  EXPECT_EQ(h.flags, 0x81);
  EXPECT_EQ(h.session, 0xa1b2c3d4u);
  EXPECT_EQ(tesk_decode_header(p.data(), 7, &h), -1);
  // A null output record is refused, not written through.
  EXPECT_EQ(tesk_decode_header(p.data(), p.size(), nullptr), -1);
  // The sealed version is rejected by the plain header decoder.
  p[1] = TESK_VERSION_SEALED;
  EXPECT_EQ(tesk_decode_header(p.data(), p.size(), &h), -1);
}

}  // namespace
