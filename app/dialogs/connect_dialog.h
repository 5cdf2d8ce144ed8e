// The connect dialog: paired hosts merged with hosts found on the LAN, pairing
// of new hosts, removal, and the requested resolution and frame rate.
#pragma once

#include <tesk.h>

#include <string>

#include "app/config/settings.h"
#include "app/hosts/host_rows.h"
#include "app/hosts/stream_items.h"
#include "session/discovery/lan_search.h"

class QWidget;

// Given by the caller and kept across dialog runs.
struct ConnectContext {
  const tesk_keypair *identity = nullptr;  // handed to pairing, never changed
  std::string computer_name;               // UTF-8 name this PC gives itself
  tesk_host_list *known = nullptr;         // reloaded from known-hosts.txt after every change
  const SavedSettings *settings = nullptr; // last host and the allow-relay preference
};

// The user's choice (in: stream and key code to preselect; out: all fields).
struct ConnectChoice {
  int32_t known_index = -1;
  std::u16string address;       // Address field, trimmed of spaces and tabs
  bool has_found = false;
  DiscoveredHost found{};       // the chosen host's LAN answer (port 9876 when none)
  std::u16string display_name;
  StreamSettings stream{};
  std::string key_code;         // UTF-8
};

// Runs the dialog modally. True when the user chose a paired host (choice
// filled); false after Cancel, closing or when the window could not be made
// (choice unchanged). message is shown in the error colour when not empty.
bool app_connect_dialog(ConnectContext &context, const std::u16string &message, ConnectChoice *choice);

// The dialog's status line for a search state and row counts (shown grey).
std::u16string connect_status_text(bool searching, size_t rows, size_t paired_online, size_t paired_count,
                                   size_t others);
