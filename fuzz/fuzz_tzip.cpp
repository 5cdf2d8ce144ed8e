// Host-service frames arrive from another process; no frame may crash the
// decoder, and every frame it accepts must encode back to the same bytes.
#include "system/ipc_protocol.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace host_service;
  uint16_t verb;
  uint32_t length;
  decode_header(data, size, &verb, &length);

  Request request;
  if (decode_request(data, size, &request)) {
    std::vector<uint8_t> again = encode_request(request);
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) abort();
  }

  Status status;
  std::string message;
  Verb expected = size >= 8 ? Verb((data[6] | (data[7] << 8)) & 0x7FFF) : 0;
  if (decode_response(data, size, expected, &status, &message)) {
    std::vector<uint8_t> again = encode_response(expected, status, message);
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) abort();
  }

  Settings settings;
  std::vector<uint8_t> record(data, data + (size < 16 ? size : 16));
  if (decode_settings(record, &settings) && encode_settings(settings) != record) abort();
  return 0;
}
