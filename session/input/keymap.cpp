// Key map tables: set-1 scan codes to HID keyboard usages.
#include "session/input/keymap.h"

#include <array>
#include <cstddef>
#include <utility>

namespace {

using Entry = std::pair<uint8_t, uint8_t>;  // scan code, usage

// Build a 256-entry lookup from a sparse list (0 = no usage).
template <std::size_t N>
constexpr std::array<uint8_t, 256> make_table(const Entry (&entries)[N]) {
  // The table is value-initialised, so every scan code missing from the list maps to usage 0.
  std::array<uint8_t, 256> table{};
  // Each pair writes its usage at the scan-code index. A scan code listed twice keeps the later
  // usage.
  for (const auto &[scan, usage] : entries) table[scan] = usage;
  return table;
}

// Keys sent with the E0 prefix: navigation block, right-hand modifiers,
// keypad Enter and Slash, media and system keys.
constexpr Entry kExtendedEntries[] = {
    {0x10, 234}, {0x19, 235}, {0x1C, 88},  {0x1D, 228}, {0x20, 127}, {0x22, 232}, {0x2E, 129},
    {0x30, 128}, {0x35, 84},  {0x37, 70},  {0x38, 230}, {0x45, 83},  {0x46, 72},  {0x47, 74},
    {0x48, 82},  {0x49, 75},  {0x4B, 80},  {0x4D, 79},  {0x4F, 77},  {0x50, 81},  {0x51, 78},
    {0x52, 73},  {0x53, 76},  {0x5B, 227}, {0x5C, 231}, {0x5D, 101}, {0x5E, 102},
};

// Keys without a prefix: the main block, function keys, keypad and the
// international keys.
constexpr Entry kPlainEntries[] = {
    {0x01, 41},  {0x02, 30},  {0x03, 31},  {0x04, 32},  {0x05, 33},  {0x06, 34},  {0x07, 35},  {0x08, 36},
    {0x09, 37},  {0x0A, 38},  {0x0B, 39},  {0x0C, 45},  {0x0D, 46},  {0x0E, 42},  {0x0F, 43},  {0x10, 20},
    {0x11, 26},  {0x12, 8},   {0x13, 21},  {0x14, 23},  {0x15, 28},  {0x16, 24},  {0x17, 12},  {0x18, 18},
    {0x19, 19},  {0x1A, 47},  {0x1B, 48},  {0x1C, 40},  {0x1D, 224}, {0x1E, 4},   {0x1F, 22},  {0x20, 7},
    {0x21, 9},   {0x22, 10},  {0x23, 11},  {0x24, 13},  {0x25, 14},  {0x26, 15},  {0x27, 51},  {0x28, 52},
    {0x29, 53},  {0x2A, 225}, {0x2B, 49},  {0x2C, 29},  {0x2D, 27},  {0x2E, 6},   {0x2F, 25},  {0x30, 5},
    {0x31, 17},  {0x32, 16},  {0x33, 54},  {0x34, 55},  {0x35, 56},  {0x36, 229}, {0x37, 85},  {0x38, 226},
    {0x39, 44},  {0x3A, 57},  {0x3B, 58},  {0x3C, 59},  {0x3D, 60},  {0x3E, 61},  {0x3F, 62},  {0x40, 63},
    {0x41, 64},  {0x42, 65},  {0x43, 66},  {0x44, 67},  {0x45, 83},  {0x46, 71},  {0x47, 95},  {0x48, 96},
    {0x49, 97},  {0x4A, 86},  {0x4B, 92},  {0x4C, 93},  {0x4D, 94},  {0x4E, 87},  {0x4F, 89},  {0x50, 90},
    {0x51, 91},  {0x52, 98},  {0x53, 99},  {0x54, 70},  {0x56, 100}, {0x57, 68},  {0x58, 69},  {0x59, 103},
    {0x5C, 133}, {0x64, 104}, {0x65, 105}, {0x66, 106}, {0x67, 107}, {0x68, 108}, {0x69, 109}, {0x6A, 110},
    {0x6B, 111}, {0x6C, 112}, {0x6D, 113}, {0x6E, 114}, {0x70, 136}, {0x73, 135}, {0x76, 115}, {0x79, 138},
    {0x7B, 139}, {0x7D, 137}, {0x7E, 133}, {0xF1, 145}, {0xF2, 144},
};

// Both tables are built at compile time, so a lookup is one array index with no setup at run time.
constexpr auto kExtendedScanToHid = make_table(kExtendedEntries);
constexpr auto kPlainScanToHid = make_table(kPlainEntries);

}  // namespace

uint16_t keymap_win_to_hid(uint32_t scan, bool extended, uint32_t virtual_key) {
  // The virtual key is checked before the scan code. A key with virtual key kPause and scan 0x45
  // returns 72 here, whereas the plain table alone would give 83 for 0x45.
  switch (virtual_key) {
    case vkey::kCancel:
    case vkey::kPause: return 72;
    case vkey::kSnapshot: return 70;
    case vkey::kNumLock: return 83;
    case vkey::kVolumeMute: return 127;
    case vkey::kVolumeDown: return 129;
    case vkey::kVolumeUp: return 128;
    case vkey::kMediaNextTrack: return 235;
    case vkey::kMediaPrevTrack: return 234;
    case vkey::kMediaPlayPause: return 232;
    default: break;
  }
  // Only the low byte indexes the tables, so higher bits of scan are ignored. A low byte of 0
  // means there is no scan code and gives usage 0.
  const uint8_t low = static_cast<uint8_t>(scan & 0xFF);
  if (low == 0) return 0;
  // Extended codes outside 0x10..0x5E give 0. Inside that range, E0 0x48 gives 82, while plain
  // 0x48 gives 96.
  if (extended) return (low >= 0x10 && low <= 0x5E) ? kExtendedScanToHid[low] : 0;
  // Codes above 0xF2, the highest entry in the plain list, return 0 without a lookup.
  return (low <= 0xF2) ? kPlainScanToHid[low] : 0;
}
