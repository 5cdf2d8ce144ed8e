// The add-host dialog: pairs this PC with a new host by PIN or password on a
// pairing job, with a per-target password lockout kept for the process's life.
#pragma once

#include <cstdint>
#include <string>

#include "app/dialogs/connect_dialog.h"

class QWidget;

// Index in context->known of the host just paired, or -1 (cancelled). found
// may be null; address prefills the Address field unless found is given.
int run_add_dialog(QWidget *owner, ConnectContext *context, const DiscoveredHost *found,
                   const std::u16string &address);

// The lockout table's key for a pairing target: "lan:<id>" for a discovered
// host, else the normalised key code, else the trimmed address.
std::string pairing_target_key(const DiscoveredHost *found, const std::string &key_code,
                               const std::string &address);

// Test seam: the clock the lockouts count with (Unix seconds); null restores it.
void add_dialog_set_clock_for_tests(uint64_t (*now)());
