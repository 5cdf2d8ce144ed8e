/*
 * Checks the framed request/response protocol, the strict UTF-8 rule and the 16-byte settings
 * record against hand-written bytes and edge values. A frame is a 12-byte header (magic, then
 * little-endian version, verb and payload length) followed by the payload. A response sets the
 * verb's top bit and carries a 4-byte status before its message. Each test builds frames with the
 * encoders or the local hex helper, then checks that the decoders accept exactly the valid frames
 * and leave their outputs untouched when they refuse one.
 */
#include "system/ipc_protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace host_service;

namespace {

using Bytes = std::vector<uint8_t>;

// Drops spaces first, then turns each pair of digits into one byte, so "0100 04" gives {0x01,
// 0x00, 0x04}; an odd trailing digit is ignored, and a non-hex pair makes std::stoi throw.
Bytes hex(const std::string &s) {
  Bytes out;
  std::string digits;
  for (char c : s)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// ascii(32, 0) gives 32 zero bytes, which the verb 6 case uses to show that this payload is not
// checked as text.
Bytes ascii(size_t n, char c = 'a') { return Bytes(n, uint8_t(c)); }

// Little-endian, like every multi-byte field on the wire: u32le(60) is {0x3C, 0, 0, 0}, the
// payload of the second golden frame.
Bytes u32le(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Frames written out byte by byte, as a peer built from the format alone would send them.
TEST(HostServiceFrames, GoldenFrames) {
  EXPECT_EQ(encode_request({1, {}}), hex("54 5A 49 50 0100 0100 00000000"));
  EXPECT_EQ(encode_request({2, u32le(60)}), hex("545A4950 0100 0200 04000000 3C000000"));
  EXPECT_EQ(encode_request({4, {'h', 0xC3, 0xA9}}), hex("545A4950 0100 0400 03000000 68C3A9"));
  // The response verb is the request verb with 0x8000 set (05 00 becomes 05 80), and the length 6
  // counts the 4-byte status plus the 2-byte message.
  EXPECT_EQ(encode_response(5, 2, "ok"), hex("545A4950 0100 0580 06000000 02000000 6F6B"));
  EXPECT_EQ(encode_response(33, 0, ""), hex("545A4950 0100 2180 04000000 00000000"));
  // Default record in field order: port 9876, 60 fps, 20000 kbps, four one-byte options at 1, max
  // datagram 1400, then two reserved zero bytes.
  EXPECT_EQ(encode_settings(Settings{}), hex("9426 3C00 204E0000 01 01 01 01 7805 0000"));

  Request r;
  // The length passed is the exact frame size: 12 header bytes plus 4 payload bytes holding 0x12C
  // = 300, the top of verb 2's range.
  ASSERT_TRUE(decode_request(hex("545A4950 0100 0200 04000000 2C010000").data(), 16, &r));
  EXPECT_EQ(r.verb, 2);
  EXPECT_EQ(r.payload, u32le(300));

  Status st = 9;
  std::string msg;
  Bytes resp = hex("545A4950 0100 0580 06000000 03000000 6869");
  ASSERT_TRUE(decode_response(resp.data(), resp.size(), 5, &st, &msg));
  EXPECT_EQ(st, 3u);
  EXPECT_EQ(msg, "hi");
}

TEST(HostServiceFrames, RequestPayloadRules) {
  Bytes raw_bad_settings = encode_settings(Settings{});
  // Byte 2 is the low byte of fps, so this record has fps 0; verb 8 must refuse it just as
  // decode_settings does.
  raw_bad_settings[2] = 0;  // fps 0
  struct Case {
    Verb verb;
    Bytes payload;
    bool valid;
  } cases[] = {
      {0, {}, false},
      {1, {}, true},
      {1, {0}, false},
      {3, {}, true},
      {5, {}, true},
      {9, {}, true},
      {10, {}, true},
      {32, {}, true},
      {33, {}, true},
      {33, {1}, false},
      {11, {}, false},
      {31, {}, false},
      {34, {}, false},
      {0x8001, {}, false},
      {2, u32le(29), false},
      {2, u32le(30), true},
      {2, u32le(300), true},
      {2, u32le(301), false},
      {2, {30, 0, 0}, false},
      {2, {30, 0, 0, 0, 0}, false},
      {4, {}, false},
      {4, ascii(1), true},
      {4, ascii(256), true},
      {4, ascii(257), false},
      {4, {0xC0, 0x80}, false},
      {4, {0xED, 0xA0, 0x80}, false},
      {4, {0xF4, 0x90, 0x80, 0x80}, false},
      {6, ascii(31), false},
      {6, ascii(32, 0), true},
      {6, ascii(33), false},
      {7, {}, false},
      {7, ascii(16384), true},
      {7, ascii(16385), false},
      {7, {'a', 0, 'b'}, false},
      {8, encode_settings(Settings{}), true},
      {8, raw_bad_settings, false},
      {8, ascii(15), false},
  };
  // Each case checks valid_request, then checks that encode_request returns an empty vector
  // exactly for invalid requests. A valid request must decode back unchanged. Shown limits: verb 2
  // takes exactly 4 bytes holding 30 to 300, verb 4 takes 1 to 256 bytes of strict UTF-8, verb 6
  // exactly 32 bytes, verb 7 up to 16384 bytes with no NUL, and verb 8 a record that
  // decode_settings accepts.
  for (const auto &c : cases) {
    Request r{c.verb, c.payload};
    SCOPED_TRACE("verb " + std::to_string(c.verb) + ", " + std::to_string(c.payload.size()) + " bytes");
    EXPECT_EQ(valid_request(r), c.valid);
    Bytes f = encode_request(r);
    EXPECT_EQ(f.empty(), !c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(f.size(), kHeaderSize + c.payload.size());
    Request back;
    ASSERT_TRUE(decode_request(f.data(), f.size(), &back));
    EXPECT_EQ(back.verb, c.verb);
    EXPECT_EQ(back.payload, c.payload);
  }
}

// A frame that breaks a request rule on the wire is refused just like one built in memory.
TEST(HostServiceFrames, DecodeRequestRefusesWholeFrame) {
  Bytes good = encode_request({2, u32le(60)});
  // Sentinel values: each refused decode must leave them as they are, so decode_request fills its
  // output only after the whole frame has passed.
  Request keep{9, {7, 7}};
  auto mutated = [&](const std::function<void(Bytes &)> &change) {
    Bytes f = good;
    change(f);
    return f;
  };
  // Each mutation breaks one rule on a copy of a good verb 2 frame. Byte 4 is the version's low
  // byte, byte 8 the length's low byte, byte 7 the verb's high byte, and byte 12 the first payload
  // byte (29 is below the minimum of 30). The last frame's length, 0x4001 = 16385, is one over
  // verb 7's limit.
  std::vector<std::pair<const char *, Bytes>> bad = {
      {"magic", mutated([](Bytes &f) { f[0] = 'X'; })},
      {"version 2", mutated([](Bytes &f) { f[4] = 2; })},
      {"length says more", mutated([](Bytes &f) { f[8] = 5; })},
      {"length says less", mutated([](Bytes &f) { f[8] = 3; })},
      {"trailing byte", mutated([](Bytes &f) { f.push_back(0); })},
      {"value out of range", mutated([](Bytes &f) { f[12] = 29; })},
      {"response bit", mutated([](Bytes &f) { f[7] = 0x80; })},
      {"header only", Bytes(good.begin(), good.begin() + 12)},
      {"short header", Bytes(good.begin(), good.begin() + 11)},
      {"huge length", hex("545A4950 0100 0700 01400000")},
  };
  for (const auto &[what, f] : bad) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(decode_request(f.data(), f.size(), &keep));
    EXPECT_EQ(keep.verb, 9);
    EXPECT_EQ(keep.payload, (Bytes{7, 7}));
  }
  // A null buffer or a null output makes decode_request return false, even when the length would
  // fit.
  EXPECT_FALSE(decode_request(nullptr, 16, &keep));
  EXPECT_FALSE(decode_request(good.data(), good.size(), nullptr));

  // A header saying 10 bytes of payload: only exactly 22 bytes pass.
  Bytes ten = encode_request({7, ascii(10)});
  ASSERT_EQ(ten.size(), 22u);
  Bytes longer = ten;
  longer.push_back('a');
  // The length field must match the buffer size exactly, not merely fit inside it.
  EXPECT_FALSE(decode_request(longer.data(), longer.size(), &keep));
  EXPECT_TRUE(decode_request(ten.data(), ten.size(), &keep));
}

TEST(HostServiceFrames, Responses) {
  Bytes r5 = encode_response(5, 1, "done");
  ASSERT_EQ(r5[6], 0x05);
  ASSERT_EQ(r5[7], 0x80);
  struct Case {
    const char *what;
    Bytes frame;
    Verb expected;
    bool ok;
  } cases[] = {
      {"matching verb", r5, 5, true},
      {"other verb", r5, 6, false},
      {"status 5", encode_response(5, 5, ""), 5, true},
      {"status 6", encode_response(5, 6, "x"), 5, false},
      {"3-byte payload", hex("545A4950 0100 0580 03000000 000000"), 5, false},
      {"request verb without response bit", hex("545A4950 0100 0500 04000000 00000000"), 5, false},
      {"one byte short", Bytes(r5.begin(), r5.end() - 1), 5, false},
      {"one byte over", [&] { Bytes b = r5; b.push_back('!'); return b; }(), 5, false},
      {"largest message", encode_response(7, 0, std::string(kMaxResponseMessage, 'm')), 7, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.frame.empty());
    Status st = 77;
    std::string msg = "untouched";
    // expected is the verb the response must answer, so a response for any other verb is refused.
    // Status 5 passes and status 6 fails. On failure, st and msg keep their sentinel values.
    bool ok = decode_response(c.frame.data(), c.frame.size(), c.expected, &st, &msg);
    EXPECT_EQ(ok, c.ok);
    if (!ok) {
      EXPECT_EQ(st, 77u);
      EXPECT_EQ(msg, "untouched");
    }
  }
  Status st;
  std::string msg;
  ASSERT_TRUE(decode_response(r5.data(), r5.size(), 5, &st, &msg));
  EXPECT_EQ(st, 1u);
  EXPECT_EQ(msg, "done");
  EXPECT_FALSE(decode_response(r5.data(), r5.size(), 5, nullptr, &msg));
  EXPECT_FALSE(decode_response(r5.data(), r5.size(), 5, &st, nullptr));

  // The message is carried as bytes, not checked as text.
  std::string binary("\0\xff\xc0", 3);
  // The message may contain NUL and invalid UTF-8; it comes back byte for byte, unlike request
  // text.
  Bytes rb = encode_response(4, 0, binary);
  ASSERT_TRUE(decode_response(rb.data(), rb.size(), 4, &st, &msg));
  EXPECT_EQ(msg, binary);

  // One byte over kMaxResponseMessage makes encode_response return an empty vector, the same
  // failure signal encode_request uses.
  EXPECT_TRUE(encode_response(1, 0, std::string(kMaxResponseMessage + 1, 'm')).empty());
}

TEST(HostServiceFrames, HeaderAlone) {
  Bytes f = encode_request({7, ascii(10)});
  uint16_t verb = 0;
  uint32_t len = 0;
  // decode_header reads only the first 12 bytes, so it can run before the payload arrives; 11
  // bytes are too few.
  EXPECT_TRUE(decode_header(f.data(), 12, &verb, &len));
  EXPECT_EQ(verb, 7);
  EXPECT_EQ(len, 10u);
  EXPECT_FALSE(decode_header(f.data(), 11, &verb, &len));
  EXPECT_FALSE(decode_header(nullptr, 12, &verb, &len));
  EXPECT_FALSE(decode_header(f.data(), 12, nullptr, &len));

  // Too long a payload: refused, but the fields are reported for the reader's log.
  Bytes big = hex("545A4950 0100 0300 01400000");
  verb = 0;
  len = 0;
  // A length of 16385 is over the limit, so the call returns false, yet verb and len are still
  // filled so the reader can log them.
  EXPECT_FALSE(decode_header(big.data(), big.size(), &verb, &len));
  EXPECT_EQ(verb, 3);
  EXPECT_EQ(len, 16385u);
  Bytes wrong_version = hex("545A4950 0200 0300 00000000");
  EXPECT_FALSE(decode_header(wrong_version.data(), wrong_version.size(), &verb, &len));
}

TEST(HostServiceFrames, StrictUtf8) {
  struct Case {
    const char *what;
    Bytes text;
    bool ok;
  } cases[] = {
      {"empty", {}, true},
      {"ascii", {'a', 'b', 0x7F}, true},
      {"NUL", {'a', 0}, false},
      {"two-byte lowest", {0xC2, 0x80}, true},
      {"two-byte overlong C1", {0xC1, 0xBF}, false},
      {"overlong NUL", {0xC0, 0x80}, false},
      {"three-byte lowest", {0xE0, 0xA0, 0x80}, true},
      {"three-byte overlong", {0xE0, 0x9F, 0xBF}, false},
      {"last before surrogates", {0xED, 0x9F, 0xBF}, true},
      {"surrogate D800", {0xED, 0xA0, 0x80}, false},
      {"surrogate DFFF", {0xED, 0xBF, 0xBF}, false},
      {"after surrogates", {0xEE, 0x80, 0x80}, true},
      {"four-byte lowest", {0xF0, 0x90, 0x80, 0x80}, true},
      {"four-byte overlong", {0xF0, 0x8F, 0xBF, 0xBF}, false},
      {"U+10FFFF", {0xF4, 0x8F, 0xBF, 0xBF}, true},
      {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, false},
      {"lead F5", {0xF5, 0x80, 0x80, 0x80}, false},
      {"lone continuation", {0x80}, false},
      {"truncated at end", {'a', 0xE2, 0x82}, false},
      {"bad continuation", {0xE2, 0x28, 0xA1}, false},
      {"FF", {0xFF}, false},
  };
  // utf8 fails on NUL, overlong forms, surrogates U+D800 to U+DFFF, code points above U+10FFFF,
  // lead bytes F5 and FF, and stray or missing continuation bytes; an empty range passes.
  for (const auto &c : cases) EXPECT_EQ(utf8(c.text.data(), c.text.size()), c.ok) << c.what;
}

TEST(HostServiceSettings, RangesAndRoundTrip) {
  Settings def;
  Bytes enc = encode_settings(def);
  // Setting port to 1 beforehand shows that decode_settings overwrote it.
  ASSERT_EQ(enc.size(), kSettingsSize);
  Settings back;
  back.port = 1;
  ASSERT_TRUE(decode_settings(enc, &back));
  EXPECT_EQ(back.port, 9876);
  EXPECT_EQ(back.max_datagram, 1400);

  // Each field at its edges, and one step outside.
  struct Case {
    const char *what;
    std::function<void(Settings &)> set;
    bool ok;
  } cases[] = {
      {"port 1", [](Settings &s) { s.port = 1; }, true},
      {"port 0", [](Settings &s) { s.port = 0; }, false},
      {"port 65535", [](Settings &s) { s.port = 65535; }, true},
      {"fps 0", [](Settings &s) { s.fps = 0; }, false},
      {"fps 240", [](Settings &s) { s.fps = 240; }, true},
      {"fps 241", [](Settings &s) { s.fps = 241; }, false},
      {"bitrate 499", [](Settings &s) { s.bitrate_kbps = 499; }, false},
      {"bitrate 500", [](Settings &s) { s.bitrate_kbps = 500; }, true},
      {"bitrate 500000", [](Settings &s) { s.bitrate_kbps = 500000; }, true},
      {"bitrate 500001", [](Settings &s) { s.bitrate_kbps = 500001; }, false},
      {"codec 0", [](Settings &s) { s.codec = 0; }, false},
      {"codec 2", [](Settings &s) { s.codec = 2; }, true},
      {"codec 3", [](Settings &s) { s.codec = 3; }, false},
      {"audio 0", [](Settings &s) { s.audio = 0; }, true},
      {"audio 2", [](Settings &s) { s.audio = 2; }, false},
      {"option_a 2", [](Settings &s) { s.option_a = 2; }, true},
      {"option_a 3", [](Settings &s) { s.option_a = 3; }, false},
      {"option_b 0", [](Settings &s) { s.option_b = 0; }, true},
      {"option_b 2", [](Settings &s) { s.option_b = 2; }, false},
      {"datagram 511", [](Settings &s) { s.max_datagram = 511; }, false},
      {"datagram 512", [](Settings &s) { s.max_datagram = 512; }, true},
      {"datagram 1401", [](Settings &s) { s.max_datagram = 1401; }, false},
  };
  // Each case is also written by hand at its offsets (port 0-1, fps 2-3, bitrate 4-7, four options
  // 8-11, max datagram 12-13), so decode_settings is tested on records the encoder refuses to
  // produce. Valid records must match the encoder's bytes; on failure, out.fps keeps its sentinel
  // 123.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Settings s;
    c.set(s);
    Bytes b = encode_settings(s);
    EXPECT_EQ(b.empty(), !c.ok);
    // The same record written without the encoder's check.
    Bytes raw = enc;
    raw[0] = uint8_t(s.port), raw[1] = uint8_t(s.port >> 8);
    raw[2] = uint8_t(s.fps), raw[3] = uint8_t(s.fps >> 8);
    for (int i = 0; i < 4; ++i) raw[4 + i] = uint8_t(s.bitrate_kbps >> (8 * i));
    raw[8] = s.codec, raw[9] = s.audio, raw[10] = s.option_a, raw[11] = s.option_b;
    raw[12] = uint8_t(s.max_datagram), raw[13] = uint8_t(s.max_datagram >> 8);
    Settings out;
    out.fps = 123;
    EXPECT_EQ(decode_settings(raw, &out), c.ok);
    if (c.ok) {
      EXPECT_EQ(raw, b);
      EXPECT_EQ(out.port, s.port);
      EXPECT_EQ(out.fps, s.fps);
      EXPECT_EQ(out.bitrate_kbps, s.bitrate_kbps);
      EXPECT_EQ(out.max_datagram, s.max_datagram);
    } else {
      EXPECT_EQ(out.fps, 123);  // untouched
    }
  }

  // Bytes 14 and 15 are reserved and must both be zero. A record with either one set, any size
  // other than kSettingsSize, or a null output is refused.
  Bytes reserved = enc;
  reserved[14] = 1;
  EXPECT_FALSE(decode_settings(reserved, &back));
  reserved[14] = 0, reserved[15] = 0x80;
  EXPECT_FALSE(decode_settings(reserved, &back));
  EXPECT_FALSE(decode_settings(Bytes(enc.begin(), enc.end() - 1), &back));
  Bytes longer = enc;
  longer.push_back(0);
  EXPECT_FALSE(decode_settings(longer, &back));
  EXPECT_FALSE(decode_settings(enc, nullptr));
}

}  // namespace
