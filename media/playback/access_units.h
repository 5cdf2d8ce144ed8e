// Raw Annex B H.264 / HEVC files: start codes, the codec from the name or the
// bytes, and the file cut into access units the decoder takes one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr int kCodecHevc = 1;
inline constexpr int kCodecH264 = 2;

// One start code: where it begins (its leading zero byte included when there
// are four) and where the NAL header follows it.
struct NalPos {
  uint64_t start = 0;
  uint64_t header = 0;
};

// Packed in 16 bytes: a file of tiny units must not need an index many times its size.
struct AccessUnit {
  uint64_t offset = 0;    // first start code of the unit
  uint64_t size : 63 = 0;  // up to the next unit or the end of the file
  bool key : 1 = false;
};
static_assert(sizeof(AccessUnit) == 16);

// Every 00 00 01 in the data, in order (at most limit of them).
std::vector<NalPos> find_nal_units(const uint8_t *data, size_t size, size_t limit = SIZE_MAX);

// The codec a path names by its extension (compared in lower case): kCodecH264,
// kCodecHevc, or 0 when the extension says neither.
int codec_from_extension(const std::string &path);

inline constexpr size_t kSniffNals = 8;  // NAL units sniff_codec looks at

// The codec the first NAL units look like; HEVC on a tie or with none.
int sniff_codec(const uint8_t *data, size_t size, const std::vector<NalPos> &nals);

// The access units of the file for the codec; empty when there is no slice.
std::vector<AccessUnit> split_access_units(const uint8_t *data, size_t size,
                                           const std::vector<NalPos> &nals, int codec);

// The same units found straight from the bytes, without a list of start codes,
// into a vector of exactly their number; *nal_count gets the start codes seen.
// False when the units cannot be held (out is then empty).
bool index_access_units(const uint8_t *data, size_t size, int codec, std::vector<AccessUnit> *out,
                        size_t *nal_count);
