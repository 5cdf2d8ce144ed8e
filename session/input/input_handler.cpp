// InputHandler: keys through the key map with the hotkeys and the held-key
// table, absolute and relative mouse, buttons, wheel and focus handling.
#include "session/input/input_handler.h"

#include <QAbstractEventDispatcher>
#include <QCursor>
#include <QEnterEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/x11_input.h"
#include "session/input/evdev_keys.h"
#include "session/input/keymap.h"
#include "system/log/client_log.h"

namespace {

// The handler that has focus: set on focus in, cleared on focus out, shutdown and destruction, and
// returned by focused_handler.
InputHandler *g_input = nullptr;

// HID usages 224 to 231 are the eight modifiers, contiguous, so is_modifier is a range check.
constexpr uint16_t kUsageLeftCtrl = 224, kUsageLeftShift = 225, kUsageLeftAlt = 226, kUsageLeftGui = 227;
constexpr uint16_t kUsageRightCtrl = 228, kUsageRightShift = 229, kUsageRightAlt = 230, kUsageRightGui = 231;
// Absolute positions span 0..65535; scaling by 65536 and clamping to 65535 gives each pixel an
// equal share.
constexpr uint32_t kAbsMax = 65535;
constexpr double kAbsScale = 65536.0;
// Buttons are numbered 1 to 5 as qt_button_number returns them; 0 means unsupported.
constexpr int kButtonCount = 5;

bool is_modifier(uint16_t usage) { return usage >= kUsageLeftCtrl && usage <= kUsageRightGui; }

// Only letters B through S qualify, each picked by bit (vk - 'B') of kHotkeyMask; 'F' is bit 4.
bool is_hotkey_letter(uint32_t vk) { return vk >= 'B' && vk <= 'S' && ((kHotkeyMask >> (vk - 'B')) & 1u) != 0; }

// The Ctrl and Command keys trade places for a macOS host when the user asks.
uint16_t swapped_usage(uint16_t usage) {
  switch (usage) {
    case kUsageLeftCtrl: return kUsageLeftGui;
    case kUsageLeftGui: return kUsageLeftCtrl;
    case kUsageRightCtrl: return kUsageRightGui;
    case kUsageRightGui: return kUsageRightCtrl;
    default: return usage;
  }
}

// The virtual key of an X key: from its keysym, but letters stay Latin under a
// non-Latin layout (Ctrl+Alt+Shift+F is a hotkey whatever the layout).
uint32_t virtual_key_of(uint32_t keycode, uint32_t keysym) {
  // A keysym's own virtual key wins; the keymap is consulted only for character keysyms outside
  // Latin-1, and keycodes below 8 have no evdev code.
  const uint32_t vk = keysym_to_virtual_key(keysym);
  if (vk != 0 || !keysym_needs_latin_letter(keysym) || keycode < kX11KeycodeOffset) return vk;
  LetterBlock block;
  // The letter block's keysyms for every group are read from X on each such key event, starting at
  // X keycode 16 + 8 = 24.
  block.groups = platform::x11_group_keysyms(kLetterBlockFirst + kX11KeycodeOffset, kLetterBlockKeys,
                                             block.keysyms, kMaxKeyboardGroups);
  return latin_letter_virtual_key(keycode - kX11KeycodeOffset, block);
}

int qt_button_number(Qt::MouseButton b) {
  switch (b) {
    case Qt::LeftButton: return 1;
    case Qt::RightButton: return 2;
    case Qt::MiddleButton: return 3;
    case Qt::BackButton: return 4;     // X button 8
    case Qt::ForwardButton: return 5;  // X button 9
    default: return 0;
  }
}

// Widens to 64 bits before clamping, so INT32_MAX + 5 stays INT32_MAX instead of wrapping to a
// negative delta.
int32_t saturating_add(int32_t a, int32_t b) {
  const int64_t sum = static_cast<int64_t>(a) + b;
  return static_cast<int32_t>(std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// One axis of an absolute position: pixel centre over the content, 0..65535.
uint16_t abs_axis(int32_t pos, int32_t origin, int32_t extent) {
  // Pixel 0 of a 1000-pixel-wide content maps to 0.5 * 65536 / 1000 = 32, and pixel 999 maps to
  // 65503; positions left of or above the content give 0, and NaN also fails v > 0 and gives 0.
  if (extent <= 0) return 0;
  const double v = (static_cast<double>(pos) - origin + 0.5) * kAbsScale / extent;
  if (!(v > 0)) return 0;
  if (v >= kAbsMax) return kAbsMax;
  return static_cast<uint16_t>(v);
}

}  // namespace

InputHandler::InputHandler() = default;

// Drops the aboutToBlock connection, whose lambda captures this, and clears the global if it
// points here.
InputHandler::~InputHandler() {
  if (g_input == this) g_input = nullptr;
  if (about_to_block_) QObject::disconnect(about_to_block_);
}

InputHandler *InputHandler::focused_handler() { return g_input; }

void InputHandler::init(QWindow *window, const ContentView *view, InputSink *sink, platform::MailboxPtr mailbox) {
  window_ = window;
  view_ = view;
  sink_ = sink;
  mailbox_ = std::move(mailbox);
  // Without detectable auto-repeat, a held key arrives as release and press pairs; handle drops
  // the releases Qt marks as auto-repeat.
  if (window && !platform::x11_enable_detectable_autorepeat()) {
    vlog("input: detectable auto-repeat is not available; held keys may repeat as presses and releases");
  }
}

void InputHandler::send_event(uint8_t kind, uint16_t code, bool down, int32_t a, int32_t b) {
  // With no sink every event is dropped.
  if (!sink_) return;
  tesk_input_event e{};
  e.kind = kind;
  e.down = down ? 1 : 0;
  e.code = code;
  e.a = a;
  e.b = b;
  sink_->send_event(e);
}

void InputHandler::send_key(uint16_t usage, bool down) { send_event(TESK_INPUT_KEY, usage, down, 0, 0); }

bool InputHandler::all_hotkey_modifiers_held() const {
  // held_ is indexed by the physical usage, so a Ctrl remapped to Command for the host still
  // counts as Ctrl here.
  const bool ctrl = held_[kUsageLeftCtrl] || held_[kUsageRightCtrl];
  const bool alt = held_[kUsageLeftAlt] || held_[kUsageRightAlt];
  const bool shift = held_[kUsageLeftShift] || held_[kUsageRightShift];
  return ctrl && alt && shift;
}

void InputHandler::process_key(uint32_t scan, bool extended, uint32_t virtual_key, bool down) {
  // With Ctrl, Alt and Shift held, pressing F posts kMsgHotkey with 'F' and remembers it; its
  // repeats and release are swallowed, and the release clears last_hotkey_, so the host never sees
  // F.
  if (is_hotkey_letter(virtual_key)) {
    if (last_hotkey_ != 0 && virtual_key == last_hotkey_) {
      if (!down) last_hotkey_ = 0;
      return;  // its auto-repeat and its release stay here
    }
    if (all_hotkey_modifiers_held()) {
      if (down) {
        last_hotkey_ = virtual_key;
        if (mailbox_) mailbox_->post(platform::kMsgHotkey, static_cast<intptr_t>(virtual_key), 0);
        return;
      }
      // An up of a letter pressed before the modifiers still goes out below;
      // one that never went down is dropped there.
    }
  }
  const uint16_t usage = keymap_win_to_hid(scan, extended, virtual_key);
  // Keys with no HID usage, or a usage beyond the held table, are dropped.
  if (usage == 0 || usage >= held_.size()) return;
  if (down) {
    // A repeat of a held key resends the usage sent at the press; repeats of modifiers are
    // dropped.
    if (held_[usage]) {
      if (!is_modifier(usage)) send_key(held_[usage], true);
      return;
    }
    uint16_t out = usage;
    // The swap is decided at the press and stored in held_, so the release sends the same usage
    // even if the setting or host changes while the key is down.
    if (swap_ctrl_command_ && sink_ && sink_->host_os() == kHostOsMac) out = swapped_usage(usage);
    held_[usage] = static_cast<uint8_t>(out);
    send_key(out, true);
    return;
  }
  const uint8_t sent = held_[usage];
  // A release whose press never went out, such as the hotkey letter case, is dropped.
  if (!sent) return;
  held_[usage] = 0;
  send_key(sent, false);
}

void InputHandler::release_all() {
  held_.fill(0);
  last_hotkey_ = 0;
  buttons_ = 0;  // X11 ends the implicit pointer grab itself
  pending_dx_ = pending_dy_ = 0;
  carry_x_ = carry_y_ = 0;
  // The local state is cleared and the host releases everything in one event, so no key or button
  // stays stuck there.
  send_event(TESK_INPUT_RELEASE_ALL, 0, false, 0, 0);
}

void InputHandler::mouse_abs(int32_t x, int32_t y) {
  // Ignored in relative mode, where motion goes out as deltas from flush_relative.
  if (relative_wanted_ || !view_) return;
  const ContentGeometry g = view_->content_geometry();
  const uint16_t ax = abs_axis(x, g.left, g.width);
  const uint16_t ay = abs_axis(y, g.top, g.height);
  // Identical positions are not resent; the places that set last_x_ and last_y_ to -1 are marking
  // the last position stale.
  if (ax == last_x_ && ay == last_y_) return;
  last_x_ = ax;
  last_y_ = ay;
  if (sink_) sink_->send_mouse_abs(ax, ay);
}

void InputHandler::mouse_button(int button, bool down, int32_t x, int32_t y) {
  if (button < 1 || button > kButtonCount) return;
  // In absolute mode the position goes first, so the click lands where the pointer is.
  if (!relative_wanted_) mouse_abs(x, y);
  // Bit n stands for button n; bit 0 is unused.
  const uint32_t bit = 1u << button;
  if (down) {
    buttons_ |= bit;
  } else {
    // An up without a matching down, such as one for a press made before focus, is dropped.
    if (!(buttons_ & bit)) return;
    buttons_ &= ~bit;
  }
  send_event(TESK_INPUT_BUTTON, static_cast<uint16_t>(button), down, 0, 0);
}

void InputHandler::raw_motion(int32_t dx, int32_t dy) {
  // Deltas count only while capture is on, and saturate rather than wrap between flushes.
  if (!capture_active_) return;
  pending_dx_ = saturating_add(pending_dx_, dx);
  pending_dy_ = saturating_add(pending_dy_, dy);
}

// Runs on aboutToBlock, so all raw motion of one event-loop pass goes out as one motion event.
void InputHandler::flush_relative() {
  if (pending_dx_ == 0 && pending_dy_ == 0) return;
  double scale = 1.0;
  if (view_) {
    const ContentGeometry g = view_->content_geometry();
    // The scale turns window pixels into stream pixels: a 1920-wide stream shown 960 pixels wide
    // gives 2, so dx 3 sends 6.
    if (g.stream_width > 0 && g.width > 0) scale = static_cast<double>(g.stream_width) / g.width;
  }
  const double x = pending_dx_ * scale + carry_x_;
  const double y = pending_dy_ * scale + carry_y_;
  // Truncation leaves the fraction in the carry: at scale 1.5, dx 1 sends 1 and keeps 0.5, and the
  // next dx 1 sends 2.
  const double sent_x = std::trunc(x), sent_y = std::trunc(y);
  carry_x_ = x - sent_x;
  carry_y_ = y - sent_y;
  pending_dx_ = pending_dy_ = 0;
  if (sent_x != 0 || sent_y != 0) {
    send_event(TESK_INPUT_MOTION, 0, false, static_cast<int32_t>(sent_x), static_cast<int32_t>(sent_y));
  }
}

void InputHandler::on_focus(bool focused) {
  // Repeated focus notifications of the same state do nothing.
  if (focused == focused_) return;
  focused_ = focused;
  if (focused) {
    g_input = this;
    // The grab result is kept so that focus loss releases only a grab that was taken.
    if (window_) keyboard_grabbed_ = window_->setKeyboardGrabEnabled(true);
    last_x_ = last_y_ = -1;
    if (relative_wanted_) {
      apply_relative_capture(true);
    } else {
      sync_pointer();
    }
    return;
  }
  if (window_ && keyboard_grabbed_) window_->setKeyboardGrabEnabled(false);
  keyboard_grabbed_ = false;
  if (g_input == this) g_input = nullptr;
  apply_relative_capture(false);
  // Releasing everything on focus loss keeps keys held across the switch from sticking on the
  // host.
  release_all();
}

void InputHandler::shutdown() {
  on_focus(false);
  // Clears the global even when the handler was already unfocused.
  if (g_input == this) g_input = nullptr;
}

void InputHandler::sync_pointer() {
  // Sends the current cursor position without waiting for a move, but only in absolute mode, when
  // the window is visible and the cursor lies inside it.
  if (!window_ || relative_wanted_ || !window_->isVisible()) return;
  const QPoint local = window_->mapFromGlobal(QCursor::pos(window_->screen()));
  if (!QRect(QPoint(0, 0), window_->size()).contains(local)) return;
  const qreal dpr = window_->devicePixelRatio();
  // Qt positions are in logical pixels; multiplying by the device pixel ratio and flooring matches
  // the device pixels handle uses.
  mouse_abs(static_cast<int32_t>(std::floor(local.x() * dpr)), static_cast<int32_t>(std::floor(local.y() * dpr)));
}

void InputHandler::on_stream() {
  // The position is marked stale so that a new stream gets the pointer again.
  last_x_ = last_y_ = -1;
  if (!relative_wanted_) sync_pointer();
}

void InputHandler::set_relative(bool on) {
  if (on == relative_wanted_) return;
  relative_wanted_ = on;
  last_x_ = last_y_ = -1;
  // Capture follows the wish only while focused; otherwise on_focus applies it on the next focus
  // in.
  if (focused_) apply_relative_capture(on);
}

void InputHandler::apply_relative_capture(bool on) {
  if (on == capture_active_) return;
  if (on) {
    // Leftover deltas and carry from an earlier capture are dropped.
    carry_x_ = carry_y_ = 0;
    pending_dx_ = pending_dy_ = 0;
    capture_active_ = true;
    // Without a window, capture is marked active but no raw source, confinement or cursor change
    // is set up.
    if (!window_) return;
    // The raw motion source is made once and reused by later captures.
    if (!raw_) raw_ = std::make_unique<platform::X11RawMotion>([this](int32_t dx, int32_t dy) { raw_motion(dx, dy); });
    if (!raw_->start()) vlog("input: XInput2 raw motion is not available; relative mouse sends nothing");
    if (auto *dispatcher = QAbstractEventDispatcher::instance()) {
      // The connection handle is kept so that capture off and the destructor can disconnect it.
      about_to_block_ = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [this] { flush_relative(); });
    }
    update_clip();
    window_->setCursor(Qt::BlankCursor);
    return;
  }
  capture_active_ = false;
  if (about_to_block_) QObject::disconnect(about_to_block_);
  about_to_block_ = {};
  if (raw_) raw_->stop();
  if (!window_) return;
  platform::x11_confine_pointer(window_, false);
  window_->unsetCursor();
}

void InputHandler::update_clip() {
  // Does nothing unless capture is active; a failed confinement is logged and capture continues.
  if (capture_active_ && window_ && !platform::x11_confine_pointer(window_, true)) {
    vlog("input: could not confine the pointer to the window");
  }
}

bool InputHandler::handle(QEvent *event) {
  // Positions convert with the window's device pixel ratio and are floored, matching sync_pointer.
  const qreal dpr = window_ ? window_->devicePixelRatio() : 1.0;
  auto device_xy = [dpr](const QPointF &p) {
    return std::pair<int32_t, int32_t>(static_cast<int32_t>(std::floor(p.x() * dpr)),
                                       static_cast<int32_t>(std::floor(p.y() * dpr)));
  };
  switch (event->type()) {
    case QEvent::FocusIn: on_focus(true); return false;
    case QEvent::FocusOut: on_focus(false); return false;
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
      // Keys reach the host only while focused; otherwise Qt handles them.
      if (!focused_) return false;
      auto *k = static_cast<QKeyEvent *>(event);
      const bool down = event->type() == QEvent::KeyPress;
      // A release Qt marks as auto-repeat is never the real one (only seen when
      // detectable auto-repeat could not be turned on).
      if (!down && k->isAutoRepeat()) return true;
      const uint32_t keycode = k->nativeScanCode();
      // nativeScanCode is the X keycode, and minus 8 it is the evdev code; keycodes below 8 give
      // no scan code.
      const ScanCode sc = keycode >= kX11KeycodeOffset ? evdev_to_scan(keycode - kX11KeycodeOffset) : ScanCode{};
      process_key(sc.code, sc.extended, virtual_key_of(keycode, k->nativeVirtualKey()), down);
      return true;
    }
    case QEvent::Enter:
    // Entering or leaving marks the position stale, so the next move is always sent.
    case QEvent::Leave: last_x_ = last_y_ = -1; return false;
    case QEvent::MouseMove: {
      // In relative mode, moves are consumed only while focused, since motion comes from raw
      // input.
      if (relative_wanted_) return focused_;
      auto [x, y] = device_xy(static_cast<QMouseEvent *>(event)->position());
      mouse_abs(x, y);
      return true;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease: {
      if (!focused_) return false;
      auto *m = static_cast<QMouseEvent *>(event);
      const int button = qt_button_number(m->button());
      // Buttons beyond the five are left to Qt.
      if (button == 0) return false;
      auto [x, y] = device_xy(m->position());
      mouse_button(button, event->type() == QEvent::MouseButtonPress, x, y);
      return true;
    }
    case QEvent::Wheel: {
      // Only an unfocused window in relative mode leaves the wheel to Qt; in absolute mode it goes
      // out unfocused too.
      if (!focused_ && relative_wanted_) return false;
      const QPoint d = static_cast<QWheelEvent *>(event)->angleDelta();
      // Qt counts a tilt to the left as positive; the host counts right.
      if (d.x() != 0 || d.y() != 0) send_event(TESK_INPUT_WHEEL, 0, false, -d.x(), d.y());
      return true;
    }
    default: return false;
  }
}
