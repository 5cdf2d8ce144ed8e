// Access-unit splitting of Annex B streams: a new unit at each first slice of a
// picture or at a parameter set, SEI or delimiter that follows a picture.
#include "media/playback/access_units.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr int kSniffNals = 8;  // NAL units looked at to guess the codec

bool h264_slice(int type) { return type >= 1 && type <= 5; }
bool h264_unit_opener(int type) { return (type >= 6 && type <= 9) || (type >= 14 && type <= 18); }
bool hevc_unit_opener(int type) {
  return (type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) || (type >= 48 && type <= 55);
}

}  // namespace

std::vector<NalPos> find_nal_units(const uint8_t *data, size_t size) {
  std::vector<NalPos> out;
  size_t i = 0;
  while (i + 3 <= size) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      const uint64_t start = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
      out.push_back({start, i + 3});
      i += 3;
    } else {
      ++i;
    }
  }
  return out;
}

int codec_from_extension(const std::string &path) {
  const size_t dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == "h264" || ext == "264" || ext == "avc") return kCodecH264;
  if (ext == "hevc" || ext == "h265" || ext == "265") return kCodecHevc;
  return 0;
}

int sniff_codec(const uint8_t *data, size_t size, const std::vector<NalPos> &nals) {
  int h264 = 0, hevc = 0;
  const size_t n = std::min<size_t>(nals.size(), kSniffNals);
  for (size_t k = 0; k < n; ++k) {
    const uint64_t h = nals[k].header;
    if (h + 2 > size) break;  // header within 2 bytes of the end
    const uint8_t b0 = data[h], b1 = data[h + 1];
    if ((b0 & 0x80) == 0) {
      const int t = b0 & 31;
      if (t == 5 || t == 7 || t == 8 || t == 9) ++h264;
    }
    if ((b0 & 0x81) == 0 && (b1 & 7) != 0) {
      const int t = b0 >> 1;
      if (t >= 32 && t <= 35) ++hevc;
    }
  }
  return h264 > hevc ? kCodecH264 : kCodecHevc;
}

std::vector<AccessUnit> split_access_units(const uint8_t *data, size_t size,
                                           const std::vector<NalPos> &nals, int codec) {
  std::vector<AccessUnit> units;
  if (nals.empty()) return units;
  const bool is_h264 = codec == kCodecH264;
  const uint64_t header_bytes = is_h264 ? 2 : 3;
  bool in_picture = false;
  uint64_t unit_start = nals[0].start;
  bool unit_key = false;
  // Closes the open unit at `end` (only once it holds a picture) and opens the next.
  auto cut = [&](uint64_t end, uint64_t next_start, bool next_key) {
    units.push_back({unit_start, end - unit_start, unit_key});
    unit_start = next_start;
    unit_key = next_key;
  };
  for (size_t k = 0; k < nals.size(); ++k) {
    const uint64_t h = nals[k].header;
    const uint64_t end = k + 1 < nals.size() ? nals[k + 1].start : size;
    if (end <= h) continue;  // empty NAL unit
    if (end - h < header_bytes) continue;
    const uint8_t b0 = data[h], b1 = data[h + 1];
    if (is_h264) {
      const int type = b0 & 31;
      if (h264_slice(type)) {
        const bool key = type == 5;
        if ((b1 & 0x80) && in_picture) {
          cut(nals[k].start, nals[k].start, key);
        } else {
          unit_key = unit_key || key;
        }
        in_picture = true;
      } else if (h264_unit_opener(type) && in_picture) {
        cut(nals[k].start, nals[k].start, false);
        in_picture = false;
      }
    } else {
      const int type = (b0 >> 1) & 63;
      if (type < 32) {
        const bool key = type >= 16 && type <= 23;
        if ((data[h + 2] & 0x80) && in_picture) {
          cut(nals[k].start, nals[k].start, key);
        } else {
          unit_key = unit_key || key;
        }
        in_picture = true;
      } else if (hevc_unit_opener(type) && in_picture) {
        cut(nals[k].start, nals[k].start, false);
        in_picture = false;
      }
    }
  }
  if (in_picture) units.push_back({unit_start, size - unit_start, unit_key});
  return units;
}
