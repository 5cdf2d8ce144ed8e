/*
 * Encodes and decodes framed messages: a 12-byte header (four magic bytes, then little-endian
 * 16-bit version, 16-bit verb and 32-bit payload length) followed by the payload. Requests are
 * checked verb by verb in valid_request, and encode_request runs the same check, so it only builds
 * frames the decoder would accept. Responses carry a 32-bit status ahead of their text. The
 * settings record is packed into 16 bytes and decoded back before it is returned. A failed check
 * yields false or an empty vector.
 */
#include "system/ipc_protocol.h"

#include <cstring>

namespace host_service {
namespace {

void put16(std::vector<uint8_t> &out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}

void put32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

uint16_t read_u16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }

// A payload over kMaxPayload yields an empty frame; otherwise, for example, verb 2 with a 4-byte
// payload gives 12 + 4 = 16 bytes.
std::vector<uint8_t> frame(uint16_t verb, const uint8_t *payload, size_t length) {
  std::vector<uint8_t> out;
  if (length > kMaxPayload) return out;
  out.reserve(kHeaderSize + length);
  out.insert(out.end(), kMagic, kMagic + 4);
  put16(out, kVersion);
  put16(out, verb);
  put32(out, uint32_t(length));
  if (length) out.insert(out.end(), payload, payload + length);
  return out;
}

// Magic and version; the caller has checked that kHeaderSize bytes are there.
bool header_ok(const uint8_t *bytes) {
  return std::memcmp(bytes, kMagic, 4) == 0 && read_u16(bytes + 4) == kVersion;
}

bool utf8_text(const std::vector<uint8_t> &p) { return utf8(p.data(), p.size()); }

}  // namespace

bool utf8(const uint8_t *s, size_t n) {
  size_t i = 0;
  while (i < n) {
    uint8_t b = s[i];
    // A NUL byte is refused even though UTF-8 allows it.
    if (b == 0) return false;
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    uint32_t cp, min;
    // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and above would
    // go past U+10FFFF. They fall to the refusal below, as do stray continuation bytes 0x80..0xBF.
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3, cp = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // Since i < n here, n - i - 1 cannot wrap; it counts the bytes after the lead byte.
    if (n - i - 1 < extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      uint8_t c = s[i + k];
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Catches what the lead byte cannot show: E0 80 80 decodes to 0, below the 0x800 minimum; ED
    // A0 80 decodes to a surrogate; F4 90 80 80 decodes to above U+10FFFF.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

uint32_t read_u32(const uint8_t *p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

bool decode_header(const uint8_t *bytes, size_t length, uint16_t *verb, uint32_t *payload_length) {
  if (!bytes || !verb || !payload_length || length < kHeaderSize || !header_ok(bytes)) return false;
  *verb = read_u16(bytes + 6);
  *payload_length = read_u32(bytes + 8);
  // The verb and length are already written when this returns false for an oversized length.
  return *payload_length <= kMaxPayload;
}

bool valid_request(const Request &r) {
  const auto &p = r.payload;
  if (p.size() > kMaxPayload || r.verb > kMaxVerb) return false;
  switch (r.verb) {
    // These verbs take no payload.
    case 1: case 3: case 5: case 9: case 10: case 32: case 33:
      return p.empty();
    case 2: {
      if (p.size() != 4) return false;
      uint32_t v = read_u32(p.data());
      // Verb 2 carries one 32-bit number, accepted only from 30 to 300.
      return v >= 30 && v <= 300;
    }
    case 4:
      // Verb 4: 1 to 256 bytes of UTF-8.
      return !p.empty() && p.size() <= 256 && utf8_text(p);
    case 6:
      return p.size() == 32;
    case 7:
      return !p.empty() && utf8_text(p);
    case 8: {
      // Verb 8 carries a settings record. Decoding it into a throwaway copy checks every field.
      Settings unused;
      return decode_settings(p, &unused);
    }
    default:
      return false;
  }
}

bool decode_request(const uint8_t *f, size_t length, Request *out) {
  if (!f || !out || length < kHeaderSize || !header_ok(f)) return false;
  uint32_t l = read_u32(f + 8);
  // The declared length must match the bytes given exactly, so a cut-off frame and a frame with
  // trailing bytes are both refused.
  if (l > kMaxPayload || length != kHeaderSize + l) return false;
  Request r;
  r.verb = read_u16(f + 6);
  r.payload.assign(f + kHeaderSize, f + length);
  if (!valid_request(r)) return false;
  *out = std::move(r);
  return true;
}

bool decode_response(const uint8_t *f, size_t length, Verb expected, Status *status,
                     std::string *message) {
  if (!f || !status || !message || length < kHeaderSize || !header_ok(f)) return false;
  uint32_t l = read_u32(f + 8);
  // At least the 4-byte status must be present; the message after it may be empty.
  if (l < 4 || l > kMaxPayload || length != kHeaderSize + l) return false;
  // The verb must be the expected one with kResponseBit set; for example, a response to verb 4
  // carries 0x8004.
  if (read_u16(f + 6) != uint16_t(expected | kResponseBit)) return false;
  uint32_t s = read_u32(f + kHeaderSize);
  if (s > kMaxStatus) return false;
  message->assign(reinterpret_cast<const char *>(f + kHeaderSize + 4), l - 4);
  *status = s;
  return true;
}

bool decode_settings(const std::vector<uint8_t> &b, Settings *out) {
  if (!out || b.size() != kSettingsSize) return false;
  Settings s;
  s.port = read_u16(&b[0]);
  s.fps = read_u16(&b[2]);
  s.bitrate_kbps = read_u32(&b[4]);
  s.codec = b[8];
  s.audio = b[9];
  s.option_a = b[10];
  s.option_b = b[11];
  s.max_datagram = read_u16(&b[12]);
  uint16_t reserved = read_u16(&b[14]);
  // The reserved word at bytes 14..15 must be zero.
  bool ok = reserved == 0 && s.port >= 1 && s.fps >= 1 && s.fps <= 240 && s.bitrate_kbps >= 500 &&
            s.bitrate_kbps <= 500000 && s.codec >= 1 && s.codec <= 2 && s.audio <= 1 &&
            s.option_a <= 2 && s.option_b <= 1 && s.max_datagram >= 512 && s.max_datagram <= 1400;
  if (!ok) return false;
  *out = s;
  return true;
}

std::vector<uint8_t> encode_request(const Request &r) {
  if (!valid_request(r)) return {};
  return frame(r.verb, r.payload.data(), r.payload.size());
}

std::vector<uint8_t> encode_response(Verb verb, Status status, const std::string &message) {
  if (message.size() > kMaxResponseMessage) return {};
  std::vector<uint8_t> payload;
  payload.reserve(4 + message.size());
  put32(payload, status);
  payload.insert(payload.end(), message.begin(), message.end());
  return frame(uint16_t(verb | kResponseBit), payload.data(), payload.size());
}

std::vector<uint8_t> encode_settings(const Settings &s) {
  std::vector<uint8_t> out;
  out.reserve(kSettingsSize);
  put16(out, s.port);
  put16(out, s.fps);
  put32(out, s.bitrate_kbps);
  out.push_back(s.codec);
  out.push_back(s.audio);
  out.push_back(s.option_a);
  out.push_back(s.option_b);
  put16(out, s.max_datagram);
  put16(out, 0);
  // Decoding the bytes back applies every range check, so an out-of-range field yields an empty
  // result instead of bytes the reader would refuse.
  Settings check;
  if (!decode_settings(out, &check)) return {};
  return out;
}

}  // namespace host_service
