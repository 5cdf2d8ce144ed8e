// The viewer's process entry, kept in the library so tests can drive its steps.
#pragma once

// Parses the arguments, takes the single-instance lock, sets up the per-user
// store and logs, then runs the file player (--play) or the client role
// driver. Exit codes: 0 ran (or usage, or a second instance), 1 the store, the
// lock or the identity failed, or --play failed, 2 command-line error.
// argv's PIN argument is overwritten right after parsing.
int viewer_main(int argc, char **argv);
