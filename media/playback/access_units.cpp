// Access-unit splitting of Annex B streams: a new unit at each first slice of a
// picture or at a parameter set, SEI or delimiter that follows a picture.
#include "media/playback/access_units.h"

#include <algorithm>
#include <cctype>
#include <new>

namespace {

bool h264_slice(int type) { return type >= 1 && type <= 5; }
bool h264_unit_opener(int type) { return (type >= 6 && type <= 9) || (type >= 14 && type <= 18); }
bool hevc_unit_opener(int type) {
  return (type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) || (type >= 48 && type <= 55);
}

}  // namespace

namespace {

// Start codes one at a time, from the front of the data.
class NalScanner {
 public:
  NalScanner(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool next(NalPos *out) {
    while (i_ + 3 <= size_) {
      if (data_[i_] == 0 && data_[i_ + 1] == 0 && data_[i_ + 2] == 1) {
        *out = {(i_ > 0 && data_[i_ - 1] == 0) ? i_ - 1 : i_, i_ + 3};
        i_ += 3;
        return true;
      }
      ++i_;
    }
    return false;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t i_ = 0;
};

// A scanner that counts the start codes it gives.
struct CountingScanner : NalScanner {
  using NalScanner::NalScanner;
  size_t count = 0;
  bool next(NalPos *out) {
    const bool got = NalScanner::next(out);
    count += got ? 1 : 0;
    return got;
  }
};

// The splitting rule over any source of start codes (next(NalPos*) gives them
// in order); emit(unit) takes each unit as it is closed.
template <class Source, class Emit>
void split_units(const uint8_t *data, size_t size, Source &source, int codec, Emit emit) {
  NalPos nal, following;
  if (!source.next(&nal)) return;
  const bool is_h264 = codec == kCodecH264;
  const uint64_t header_bytes = is_h264 ? 2 : 3;
  bool in_picture = false;
  uint64_t unit_start = nal.start;
  bool unit_key = false;
  // Closes the open unit at `end` (only once it holds a picture) and opens the next.
  auto cut = [&](uint64_t end, uint64_t next_start, bool next_key) {
    emit(AccessUnit{unit_start, end - unit_start, unit_key});
    unit_start = next_start;
    unit_key = next_key;
  };
  for (bool more = true; more; nal = following) {
    more = source.next(&following);
    const uint64_t h = nal.header;
    const uint64_t end = more ? following.start : size;
    if (end <= h) continue;  // empty NAL unit
    if (end - h < header_bytes) continue;
    const uint8_t b0 = data[h], b1 = data[h + 1];
    if (is_h264) {
      const int type = b0 & 31;
      if (h264_slice(type)) {
        const bool key = type == 5;
        if ((b1 & 0x80) && in_picture) {
          cut(nal.start, nal.start, key);
        } else {
          unit_key = unit_key || key;
        }
        in_picture = true;
      } else if (h264_unit_opener(type) && in_picture) {
        cut(nal.start, nal.start, false);
        in_picture = false;
      }
    } else {
      const int type = (b0 >> 1) & 63;
      if (type < 32) {
        const bool key = type >= 16 && type <= 23;
        if ((data[h + 2] & 0x80) && in_picture) {
          cut(nal.start, nal.start, key);
        } else {
          unit_key = unit_key || key;
        }
        in_picture = true;
      } else if (hevc_unit_opener(type) && in_picture) {
        cut(nal.start, nal.start, false);
        in_picture = false;
      }
    }
  }
  if (in_picture) emit(AccessUnit{unit_start, size - unit_start, unit_key});
}

// Start codes from a list made beforehand.
class NalList {
 public:
  explicit NalList(const std::vector<NalPos> &nals) : nals_(nals) {}
  bool next(NalPos *out) {
    if (k_ >= nals_.size()) return false;
    *out = nals_[k_++];
    return true;
  }

 private:
  const std::vector<NalPos> &nals_;
  size_t k_ = 0;
};

}  // namespace

std::vector<NalPos> find_nal_units(const uint8_t *data, size_t size, size_t limit) {
  std::vector<NalPos> out;
  NalScanner scanner(data, size);
  NalPos nal;
  while (out.size() < limit && scanner.next(&nal)) out.push_back(nal);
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
  NalList source(nals);
  split_units(data, size, source, codec, [&](const AccessUnit &u) { units.push_back(u); });
  return units;
}

bool index_access_units(const uint8_t *data, size_t size, int codec, std::vector<AccessUnit> *out,
                        size_t *nal_count) {
  out->clear();
  // One pass counts so that the second fills a vector of the exact size:
  // growing it would need up to twice the room.
  size_t units = 0;
  CountingScanner counter(data, size);
  split_units(data, size, counter, codec, [&](const AccessUnit &) { ++units; });
  *nal_count = counter.count;
  try {
    out->reserve(units);
  } catch (const std::bad_alloc &) {
    return false;
  }
  NalScanner scanner(data, size);
  split_units(data, size, scanner, codec, [&](const AccessUnit &u) { out->push_back(u); });
  return true;
}