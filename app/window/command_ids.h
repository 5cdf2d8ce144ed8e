// Command ids of the screen windows' menus, and how an id is read back.
#pragma once

#include <cstdint>

// Every id is a multiple of 16 below 0xF000; 0 marks a grayed information line.
enum CommandId : uint32_t {
  kCmdResolutionBase = 0x1000,  // + 16 * entry
  kCmdFrameRateBase = 0x2000,   // + 16 * entry
  kCmdBitrateBase = 0x3000,     // + 16 * entry
  kCmdMute = 0x4000,
  kCmdHostAudio = 0x4010,
  kCmdStats = 0x4020,
  kCmdFullscreen = 0x4030,
  kCmdRelativeMouse = 0x4040,
  kCmdButtonVisible = 0x4050,
  kCmdDisconnect = 0x4060,
  kCmdSyncClipboard = 0x4070,
  kCmdPreferDirect = 0x4080,
  kCmdAllowRelay = 0x4090,
  kCmdCtrlAltDelete = 0x40A0,
  kCmdSwapCtrlCmd = 0x40B0,
  kCmdSettings = 0x40C0,
  kCmdResetButton = 0x4400,
  kCmdAddScreen = 0x5000,
  kCmdShowScreenBase = 0x5100,    // + 16 * screen index
  kCmdRemoveScreenBase = 0x5200,  // + 16 * screen index
};

inline constexpr int kMenuListMax = 64;  // entries of one list menu

enum class CommandKind {
  None,  // not one of ours: default handling
  Resolution,
  FrameRate,
  Bitrate,
  Single,  // one of the single ids above
  ShowScreen,
  RemoveScreen,
};

struct CommandRef {
  CommandKind kind = CommandKind::None;
  int index = 0;  // list entry or screen index
};

// What an id names. List ids give their entry (which may no longer exist:
// the caller accepts and ignores those); screen ids give the screen index.
CommandRef classify_command(uint32_t id);
