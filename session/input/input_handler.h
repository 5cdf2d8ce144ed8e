// InputHandler: one screen window's keyboard and mouse turned into input
// events and absolute positions for that screen's host. GUI thread only.
#pragma once

#include <QMetaObject>
#include <QPointer>
#include <QWindow>

#include <array>
#include <cstdint>
#include <memory>

#include "platform/mailbox.h"
#include "session/input/input_sink.h"

class QEvent;
namespace platform {
class X11RawMotion;
}

// Hotkey letters (Ctrl+Alt+Shift+letter) the viewer keeps for itself: B, F,
// M, Q, R and S as bits over (virtual key - 'B').
inline constexpr uint32_t kHotkeyMask = 0x38811;

class InputHandler {
 public:
  InputHandler();
  ~InputHandler();
  InputHandler(const InputHandler &) = delete;
  InputHandler &operator=(const InputHandler &) = delete;

  // Binds the handler once per screen. window may be null (no grabs, no
  // relative capture: tests drive the logic directly); hotkeys are posted to
  // mailbox as kMsgHotkey with the letter's virtual key.
  void init(QWindow *window, const ContentView *view, InputSink *sink, platform::MailboxPtr mailbox);

  // The window passes its input and focus events here; true = consumed.
  bool handle(QEvent *event);
  // Focus gained or lost. Losing it always ends with a release-all.
  void on_focus(bool focused);
  // on_focus(false); call before the window goes away.
  void shutdown();
  // Relative mouse mode on or off.
  void set_relative(bool on);
  // Re-confines the pointer after the window moved or was resized.
  void update_clip();
  // A stream started or its size changed.
  void on_stream();
  // Releases everything locally and tells the host.
  void release_all();
  // Builds one event and passes it to the sink.
  void send_event(uint8_t kind, uint16_t code, bool down, int32_t a, int32_t b);
  // Absolute move to window device-pixel coordinates (not in relative mode).
  void mouse_abs(int32_t x, int32_t y);
  // Sends pending relative motion scaled to stream pixels.
  void flush_relative();

  // One key: set-1 scan code, E0 flag, virtual key (0 = none), pressed or released.
  void process_key(uint32_t scan, bool extended, uint32_t virtual_key, bool down);
  // Button 1 left, 2 right, 3 middle, 4 X1, 5 X2, at window device pixel (x, y).
  void mouse_button(int button, bool down, int32_t x, int32_t y);
  // Raw device motion while the relative capture is active; flushed by
  // flush_relative (the event loop calls it before it blocks).
  void raw_motion(int32_t dx, int32_t dy);

  void set_swap_ctrl_command(bool on) { swap_ctrl_command_ = on; }
  bool focused() const { return focused_; }
  bool relative_wanted() const { return relative_wanted_; }
  bool capture_active() const { return capture_active_; }
  // Bit n set while mouse button n (1..5) is held.
  uint32_t buttons() const { return buttons_; }
  // The handler whose window has the keyboard focus, or null.
  static InputHandler *focused_handler();

 private:
  void apply_relative_capture(bool on);
  void sync_pointer();
  bool all_hotkey_modifiers_held() const;
  void send_key(uint16_t usage, bool down);

  QPointer<QWindow> window_;
  const ContentView *view_ = nullptr;
  InputSink *sink_ = nullptr;
  platform::MailboxPtr mailbox_;
  bool focused_ = false;
  bool relative_wanted_ = false;
  bool capture_active_ = false;
  bool keyboard_grabbed_ = false;
  std::array<uint8_t, 256> held_{};  // per local usage: the usage sent for it while down
  bool swap_ctrl_command_ = false;
  uint32_t last_hotkey_ = 0;
  uint32_t buttons_ = 0;
  int32_t last_x_ = -1, last_y_ = -1;
  int32_t pending_dx_ = 0, pending_dy_ = 0;
  double carry_x_ = 0, carry_y_ = 0;
  std::unique_ptr<platform::X11RawMotion> raw_;
  QMetaObject::Connection about_to_block_;
};
