// What the parts of a screen's network client share: the sinks and options
// start was given, the link it sends on, the window it posts to, the stream's
// session, clock and input queue.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/mailbox.h"
#include "session/input/input_queue.h"
#include "session/net/net_types.h"
#include "session/stats/clock_sync.h"

struct NetContext {
  // Set by start.
  platform::MailboxPtr window;
  FrameSink *video = nullptr;
  AudioSink *audio = nullptr;
  CursorSink *cursor = nullptr;
  ClipboardSink *clipboard = nullptr;
  NetOptions options;  // the network thread changes the stream's wishes
  ConnLink *link = nullptr;
  LinkUser *user = nullptr;  // the client, as the link knows it
  bool owner = false;     // receives for the whole connection
  bool threaded = false;  // false: a test drives the passes on its own clock

  // Shared with other threads.
  std::atomic<uint32_t> stream_session{0};
  std::atomic<uint32_t> send_session{0};
  std::atomic<bool> stats_visible{false};
  std::atomic<bool> relative_mouse{false};
  std::atomic<bool> not_paired{false};
  std::atomic<uint8_t> host_os{0};
  // Input: queued on the UI thread, resent and acknowledged on the network thread.
  std::atomic<uint32_t> mouse_seq{0};
  std::atomic<uint64_t> last_input_send{0};
  std::mutex input_mutex;
  InputQueue input;

  // Network thread only.
  ClockSync clock;
  uint32_t ping_seq = 0;
  uint64_t next_ping = 0;
  uint64_t arrival = 0;  // of the datagram being handled, 0 = unknown (the inbox)

  // Posts message to the window, when there is one.
  void post(uint32_t message);
  // Sends a plain packet on the link session streams go out on. False
  // without a link or session, or when the link refuses it.
  bool send_plain(const uint8_t *packet, size_t len);
  // Sends a packet of type with nothing but its header, of the stream session.
  void send_header_only(uint8_t type);
  // The network thread's time after work that began at now: never before
  // now, and now itself on a test's clock, which stands still.
  uint64_t later(uint64_t now) const;
};
