// The client role driver: where the viewer connects, pairing from the command
// line, the connect dialog between connections.
#pragma once

#include <tesk.h>

#include <string>

#include "app/config/command_line.h"

// Copies this PC's identity, the name it gives itself and the command line.
// Must run before client_role_run or client_role_open.
void client_role_init(const tesk_keypair &identity, const std::string &name, const AppOptions &options);

// Runs the driver on the calling (GUI) thread until the program should end.
void client_role_run(const AppOptions &options);

// Background variant for a process that hosts the viewer beside other work.
// Qt widgets live on the GUI thread only, so the driver's run is queued there
// (the caller's event loop runs it); these calls may come from any thread.
// False when a driver already runs (its first window is brought forward).
bool client_role_open(const AppOptions &options);
// Asks a running driver to end at its next check point and closes its windows.
void client_role_shutdown();
bool client_role_busy();
// Makes the driver's windows reload the preferences.
void client_role_prefs_changed();
// GUI thread: posts the preferences event to every top-level window (what
// client_role_prefs_changed queues for a running driver).
void client_role_post_prefs_changed();
// The command line given to client_role_init without host, PIN and port.
AppOptions client_role_defaults();
