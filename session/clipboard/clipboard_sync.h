// WinClipboardSync: the local clipboard joined to the clipboard transfer
// engine. Local copies are offered to the host on the main screen's session;
// items from the host are put on the local clipboard; nothing is echoed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "session/clipboard/clipboard_backend.h"

class WinClipboardSync {
 public:
  using LogFn = void (*)(const char *line);
  using SendFn = std::function<void(const uint8_t *packet, size_t len)>;

  // Nothing runs yet. backend null: the system clipboard, created by start.
  WinClipboardSync(LogFn log, bool enabled, std::unique_ptr<ClipboardBackend> backend = nullptr);
  // Stops, then frees the state.
  ~WinClipboardSync();
  WinClipboardSync(const WinClipboardSync &) = delete;
  WinClipboardSync &operator=(const WinClipboardSync &) = delete;

  // GUI thread. Starts the image worker, the clipboard watch and the engine;
  // true when all run. A second call returns true at once once the engine exists.
  bool start();
  // GUI thread. Joins the image worker (no time limit: it may hold state),
  // destroys the engine and the clipboard watch. Items in flight are dropped.
  void stop();

  // GUI thread; setting logs "clipboard sync on|off".
  void set_enabled(bool on);
  bool enabled() const;

  // Network thread: the primary screen's stream started with this session,
  // the largest plain packet it carries and a function that seals and sends a
  // packet on it. Replaces any earlier session.
  void session_up(uint32_t session, uint64_t datagram, SendFn send);
  // Network thread: the stream of session ended (0 = whatever session is up).
  // Another session's id changes nothing.
  void session_down(uint32_t session);
  // Network thread: a CLIPBOARD or CLIPBOARD_ACK packet of the stream. 1 consumed, 0 not one.
  int receive(const uint8_t *packet, size_t len);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The 64-bit FNV-1a hash of the kind byte followed by the data: the identity
// of the item last offered or applied.
uint64_t clip_fingerprint(uint8_t kind, const uint8_t *data, size_t len);

// GUI thread. The process-wide instance, created and started on the first call
// (the enabled flag from client.ini's [clipboard] sync, default on); never
// destroyed. Without a settings folder the setting reads as on and writing
// stores nothing.
WinClipboardSync *client_clipboard();
// The instance's flag once it exists, else the setting.
bool client_clipboard_enabled();
// Writes the setting and tells the instance.
void client_clipboard_set_enabled(bool on);
