// A file given to --play is any bytes: the start codes found, the codec
// sniffed and the access units cut from them must lie in order inside the
// file, whatever the bytes, for either codec; the compact index --play builds
// must be the same units the start-code list gives.
#include <cstdlib>
#include <string>

#include "media/playback/access_units.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<NalPos> nals = find_nal_units(data, size);
  uint64_t last = 0;
  for (size_t i = 0; i < nals.size(); ++i) {
    const NalPos &n = nals[i];
    if (n.header > size || n.header < n.start + 3 || n.header > n.start + 4) abort();
    if (data[n.header - 1] != 1 || data[n.header - 2] != 0 || data[n.header - 3] != 0) abort();
    if (i > 0 && n.start < last) abort();
    last = n.header;
  }
  const int sniffed = sniff_codec(data, size, nals);
  if (sniffed != kCodecH264 && sniffed != kCodecHevc) abort();
  for (int codec : {kCodecH264, kCodecHevc}) {
    const std::vector<AccessUnit> units = split_access_units(data, size, nals, codec);
    uint64_t end = 0;
    for (const AccessUnit &u : units) {
      if (u.size == 0 || u.offset < end || u.offset > size || u.size > size - u.offset) abort();
      end = u.offset + u.size;
    }
    std::vector<AccessUnit> indexed;
    size_t nal_count = 0;
    if (!index_access_units(data, size, codec, &indexed, &nal_count)) abort();
    if (nal_count != nals.size() || indexed.size() != units.size()) abort();
    for (size_t i = 0; i < units.size(); ++i)
      if (indexed[i].offset != units[i].offset || indexed[i].size != units[i].size ||
          indexed[i].key != units[i].key)
        abort();
  }
  // The name's extension: any bytes.
  const std::string name(reinterpret_cast<const char *>(data), size < 64 ? size : 64);
  const int by_name = codec_from_extension(name);
  if (by_name != 0 && by_name != kCodecH264 && by_name != kCodecHevc) abort();
  return 0;
}
