// The floating button on a screen window: hover, press, drag, snap, glide and
// pulse, drawn by the screen's picture. UI thread only.
#pragma once

#include <QEvent>
#include <QPoint>
#include <QSize>

#include <cstdint>

#include "app/config/settings.h"  // ButtonPos
#include "app/window/button_layout.h"
#include "media/overlay/overlay_button.h"

class ScreenWindow;

// What the button needs from the screen it sits on.
class ButtonHost {
 public:
  virtual ~ButtonHost() = default;
  // The user's setting: the button is shown at all.
  virtual bool button_wanted() const = 0;
  // The screen is ending: the button neither shows nor takes input.
  virtual bool button_closing() const = 0;
  // The stored position of this screen's button, and storing a new one (saved at once).
  virtual ButtonPos stored_button_pos() const = 0;
  virtual void store_button_pos(ButtonPos pos) = 0;
  // True the first time a stream shows while the button is wanted (the user
  // has never seen the button's introduction): the button then pulses once.
  virtual bool take_button_intro() = 0;
  // The input handler's state: clicks go to the host in relative mode; a
  // press that began on the picture does not reach the button.
  virtual bool relative_mouse() const = 0;
  virtual uint32_t mouse_buttons_down() const = 0;
  // Hands the button's look to the picture and asks for a redraw.
  virtual void draw_button(const OverlayButton &look) = 0;
  // A click on the button (left release without a drag, or a right press).
  virtual void open_button_menu() = 0;
};

class FloatingButton {
 public:
  // host outlives the button; start is the position a glide or drag begins from.
  FloatingButton(ButtonHost *host, ButtonPos start) : host_(host), live_pos_(start) {}
  // The window the button sits on; null once the window is going (then the
  // button does nothing that needs it).
  void set_window(ScreenWindow *window) { window_ = window; }

  // Lays the button out for the window's size and hands a changed look to the host.
  void update();
  // Mouse and focus events over the window; true when the button took the event.
  bool handle(QEvent *event);
  // The window's timer event; true when it was the button's.
  bool on_timer(int timer_id);
  // Glides the button back to its home position and stores that.
  void reset_position();
  // The first stream of the process started: a pulse, once.
  void on_stream();
  // The menu opened from the button is up (the button looks active) or closed.
  void set_menu_open(bool open);

  // Whether the button shows (wanted and the screen not ending).
  bool shown() const;
  // Its square in window pixels.
  const ButtonRect &rect() const { return rect_; }
  // Where a menu of menu_size opens from the button (global pixels): below
  // it and centred on it, above it when it would pass the work area's bottom.
  QPoint menu_position(QSize menu_size) const;

 private:
  double scale() const;
  ButtonPos stored_pos() const { return host_->stored_button_pos(); }
  void store_pos(ButtonPos p) { host_->store_button_pos(button_clamp(p)); }
  void end_press();
  void ensure_timer();

  ButtonHost *host_;
  ScreenWindow *window_ = nullptr;
  ButtonRect rect_;
  OverlayButton last_;
  bool hover_ = false, pressed_ = false, dragging_ = false, menu_open_ = false;
  int press_x_ = 0, press_y_ = 0, press_left_ = 0, press_top_ = 0;
  ButtonPos live_pos_;
  bool gliding_ = false;
  ButtonPos glide_from_, glide_to_;
  uint64_t glide_start_ms_ = 0, pulse_start_ms_ = 0;
  bool timer_on_ = false;
  int timer_id_ = 0;
};
