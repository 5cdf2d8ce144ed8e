// The viewer's diagnostic log (client.log) and the media clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Writes one line "HH:MM:SS.mmm [tag] text\n" to client.log (and to standard
// error when that is a terminal). Any thread; never fails visibly. A line is cut
// at kClientLogLineMax - 1 bytes and still ends in a line feed. The file lives in
// the state folder, is created 0600 in a 0700 folder, and moves to client.log.1
// once it grows past kClientLogRotateAbove bytes. Without a home or state folder
// the one open attempt fails and lines only reach standard error.
void client_log(const char *tag, const char *text);

// printf-style front end with the tag "video": the text is cut at 1023 bytes;
// a formatting error drops the line. Pass wide text through to_utf8 and %s, and
// peer-supplied text through log_clean.
void vlog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Peer-, file- or network-supplied text made safe for one log line: control
// characters (C0, DEL, C1) become "\xNN" escapes, so no text can forge a line.
std::string log_clean(std::string_view text);

// Monotonic microseconds: the same clock (and test seam) as tesk_now_us.
uint64_t vclock_us();

inline constexpr size_t kClientLogLineMax = 1200;       // bytes of one formatted line, terminator included
inline constexpr size_t kClientLogTextMax = 1024;       // bytes of a vlog text, terminator included
inline constexpr int64_t kClientLogRotateAbove = 0x9FFFFF;  // same bound as host.log

// The full path of client.log ("" without a state folder); shown in texts that
// point the user at the log.
std::string client_log_path();

// Test seam: forget the open file so the next line tries again (tests that
// change HOME between cases). Not for the product.
void client_log_reset_for_tests();
