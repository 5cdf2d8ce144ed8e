// Frames exchanged between a host's user-facing process and its machine-wide
// service, and the settings record of a machine host. Codec only: every frame
// is checked byte by byte and refused whole when anything is out of range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host_service {

// A request's verb; a response carries it with bit 15 set.
using Verb = uint16_t;
// A response's status, 0..5.
using Status = uint32_t;

inline constexpr char kMagic[4] = {'T', 'Z', 'I', 'P'};
inline constexpr uint16_t kVersion = 1;
inline constexpr size_t kHeaderSize = 12;
inline constexpr uint32_t kMaxPayload = 16384;
inline constexpr size_t kMaxResponseMessage = kMaxPayload - 4;
inline constexpr uint16_t kResponseBit = 0x8000;
inline constexpr Verb kMaxVerb = 33;
inline constexpr Status kMaxStatus = 5;
inline constexpr size_t kSettingsSize = 16;

struct Request {
  Verb verb = 0;
  std::vector<uint8_t> payload;
};

// A machine host's settings; 16 bytes on the wire with a reserved zero word at the end.
struct Settings {
  uint16_t port = 9876;
  uint16_t fps = 60;
  uint32_t bitrate_kbps = 20000;
  uint8_t codec = 1;  // 1 HEVC, 2 H.264
  uint8_t audio = 1;
  uint8_t option_a = 1;
  uint8_t option_b = 1;
  uint16_t max_datagram = 1400;
};

// Strict UTF-8: no NUL, no overlong form, no surrogate, nothing above U+10FFFF.
// An empty text passes.
bool utf8(const uint8_t *text, size_t length);

uint32_t read_u32(const uint8_t *bytes);

// Reads the 12-byte header of a frame whose payload follows separately. The
// outputs are written whenever magic and version match; the result is true
// only when the payload length is at most kMaxPayload.
bool decode_header(const uint8_t *bytes, size_t length, uint16_t *verb, uint32_t *payload_length);

bool valid_request(const Request &request);

// Whole frames. On failure the outputs keep their old contents.
bool decode_request(const uint8_t *frame, size_t length, Request *out);
bool decode_response(const uint8_t *frame, size_t length, Verb expected, Status *status,
                     std::string *message);
bool decode_settings(const std::vector<uint8_t> &bytes, Settings *out);

// Empty when the request is invalid.
std::vector<uint8_t> encode_request(const Request &request);
// Empty when the message is longer than kMaxResponseMessage. The status and
// the text are not checked.
std::vector<uint8_t> encode_response(Verb verb, Status status, const std::string &message);
// Empty when a field is out of range.
std::vector<uint8_t> encode_settings(const Settings &settings);

}  // namespace host_service
