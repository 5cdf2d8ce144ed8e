// Reading a menu command id back into what it names.
#include "app/window/command_ids.h"

// Maps a menu id back to its kind and index. Each list range spans 0x400 ids, which is 64 entries
// 16 apart, and the index is id / 16 minus the base / 16. Example: 0x1030 gives 0x103 - 0x100,
// which is entry 3. The division truncates, so 0x1035 also reads as 3. Ids between the ranges, or
// single ids not in the switch, give None. Each screen range covers 0x40 ids, which is indices
// 0..3.
CommandRef classify_command(uint32_t id) {
  if (id < 0x1000) return {};
  if (id <= 0x13FF) return {CommandKind::Resolution, static_cast<int>(id / 16 - 0x100)};
  if (id < 0x2000) return {};
  if (id <= 0x23FF) return {CommandKind::FrameRate, static_cast<int>(id / 16 - 0x200)};
  if (id < 0x3000) return {};
  if (id <= 0x33FF) return {CommandKind::Bitrate, static_cast<int>(id / 16 - 0x300)};
  switch (id) {
    case kCmdMute:
    case kCmdHostAudio:
    case kCmdStats:
    case kCmdFullscreen:
    case kCmdRelativeMouse:
    case kCmdButtonVisible:
    case kCmdDisconnect:
    case kCmdSyncClipboard:
    case kCmdPreferDirect:
    case kCmdAllowRelay:
    case kCmdCtrlAltDelete:
    case kCmdSwapCtrlCmd:
    case kCmdSettings:
    case kCmdResetButton:
    case kCmdAddScreen:
      return {CommandKind::Single, 0};
    default:
      break;
  }
  if (id >= 0x5100 && id <= 0x513F) return {CommandKind::ShowScreen, static_cast<int>(id / 16 - 0x510)};
  if (id >= 0x5200 && id <= 0x523F) return {CommandKind::RemoveScreen, static_cast<int>(id / 16 - 0x520)};
  return {};
}
