// Texts of screen windows and their menus: titles, screen labels, bitrates, sizes, paths.
#pragma once

#include <cstdint>
#include <string>

// "ZaviZuviru — <name>[ — Screen N]" then " — <status>" while a status shows,
// else " — WxH @ fps" while streaming, with " — <path>" when connected.
std::u16string window_title(const std::u16string &display_name, int screen, const std::u16string &status,
                            int stream_width, int stream_height, int stream_fps, bool connected,
                            const std::u16string &path_text);

// "Main screen" for 0, else "Screen " and screen + 1.
std::u16string screen_label(int screen);

// "Auto (host default)" for 0, else megabits with trailing zeros dropped: 2500 -> "2.5 Mbps".
std::u16string bitrate_label(uint32_t kbps);

namespace stream_detail {
// "1920x1080".
std::u16string size_text(int width, int height);
}  // namespace stream_detail

// " · 1.2 ms" below 10 ms, " · 13 ms" above; empty for an RTT of 0.
std::u16string rtt_text(uint64_t rtt_us);
