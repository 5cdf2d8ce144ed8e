// The floating button on a screen window: layout, hover, press, drag, snap, glide, pulse.
#include "app/window/floating_button.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QStyleHints>

#include <chrono>
#include <cstdlib>

#include "app/window/screen_window.h"

namespace {

// Runs the button's interaction state over a screen window. handle turns mouse and focus events
// into hover, press and drag; a release either opens the menu or snaps the button and starts a
// glide; on_timer moves the glide and the pulse along. Every change ends in update, which lays the
// square out from live_pos_ during a drag or glide and from the host's stored position otherwise,
// and sends the look only when it differs from the last one sent. ensure_timer keeps a 15 ms timer
// only while a glide or pulse runs. store_pos clamps each axis before saving.
uint64_t now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

// With no window this gives 1, so the layout uses the 96-DPI geometry.
double FloatingButton::scale() const { return window_ ? window_->dpi() / 96.0 : 1.0; }

void FloatingButton::end_press() {
  // Releases the grab taken on a left press, so the window stops capturing the mouse.
  if (window_) window_->setMouseGrabEnabled(false);
  pressed_ = false;
  dragging_ = false;
  hover_ = false;
}

bool FloatingButton::shown() const { return host_->button_wanted() && !host_->button_closing(); }

void FloatingButton::set_menu_open(bool open) {
  menu_open_ = open;
  // Closing the menu clears any press left over from the click that opened it, so the look drops
  // back to idle.
  if (!open) pressed_ = false;
  update();
}

QPoint FloatingButton::menu_position(QSize size) const {
  QPoint below = window_->mapToGlobal(QPoint((rect_.left + rect_.right) / 2, rect_.bottom));
  QPoint at(below.x() - size.width() / 2, below.y());
  QScreen *scr = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
  // When the menu would pass the work area's bottom, it is put so that its bottom meets the
  // button's top.
  if (scr && at.y() + size.height() > scr->availableGeometry().bottom()) {
    at.setY(window_->mapToGlobal(QPoint(0, rect_.top)).y() - size.height());
  }
  return at;
}

void FloatingButton::update() {
  if (!window_ || host_->button_closing()) return;
  int cw = window_->width(), ch = window_->height();
  ButtonGeometry g = button_geometry(scale());
  // During a drag or glide the stored position already holds the end point, so the drawn place
  // comes from live_pos_.
  ButtonPos pos = (dragging_ || gliding_) ? live_pos_ : stored_pos();
  rect_ = button_rect_at(pos, cw, ch, g);
  OverlayButton b;
  b.active = false;
  b.opacity = 0.7f;
  b.pulse = -1.0f;
  bool pulsing = false;
  if (!host_->button_wanted()) {
    // Hiding the button by setting ends any press, so the mouse grab does not outlive it.
    if (pressed_) end_press();
    hover_ = false;
    b.visible = false;
  } else {
    // The button is hidden when the window is smaller than it on either axis, but the pulse still
    // runs out its time.
    b.visible = cw >= g.size && ch >= g.size;
    if (pulse_start_ms_) {
      double phase = button_pulse_phase(static_cast<int64_t>(now_ms() - pulse_start_ms_));
      if (phase < 0) {
        // Clearing the start lets ensure_timer stop the timer once nothing else runs.
        pulse_start_ms_ = 0;
      } else {
        pulsing = true;
        if (b.visible) b.pulse = static_cast<float>(phase);
      }
    }
  }
  b.left = rect_.left;
  b.top = rect_.top;
  b.right = rect_.right;
  b.bottom = rect_.bottom;
  ButtonLook look = button_look(pressed_, host_->relative_mouse(), menu_open_, dragging_, pulsing, hover_);
  b.active = look.active;
  b.opacity = static_cast<float>(look.opacity);
  // Skipping an unchanged look avoids a redraw on every mouse move.
  if (b == last_) return;
  last_ = b;
  host_->draw_button(b);
}

void FloatingButton::ensure_timer() {
  if (!window_) return;
  bool running = gliding_ || pulse_start_ms_ != 0;
  if (running && !timer_on_) {
    timer_id_ = window_->startTimer(kButtonTimerMs, Qt::PreciseTimer);
    // startTimer gives 0 on failure; timer_on_ then stays false, so the next call tries again.
    timer_on_ = timer_id_ != 0;
  } else if (!running && timer_on_) {
    window_->killTimer(timer_id_);
    timer_id_ = 0;
    timer_on_ = false;
  }
}

bool FloatingButton::on_timer(int timer_id) {
  // Other timers of the window are left to it.
  if (timer_id != timer_id_) return false;
  if (gliding_) {
    bool done = false;
    live_pos_ = button_glide_at(glide_from_, glide_to_, static_cast<int64_t>(now_ms() - glide_start_ms_), &done);
    if (done) gliding_ = false;
  }
  update();
  // ensure_timer runs after update, so the tick that ends the glide and finds the pulse over also
  // stops the timer.
  ensure_timer();
  return true;
}

bool FloatingButton::handle(QEvent *e) {
  if (!shown()) return false;
  auto type = e->type();
  if (type == QEvent::Leave) {
    if (hover_) {
      hover_ = false;
      update();
    }
    return false;
  }
  if (type != QEvent::MouseMove && type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease &&
      type != QEvent::MouseButtonDblClick && type != QEvent::FocusOut)
    return false;
  bool relative = host_->relative_mouse();
  // Losing capture while dragging keeps the dragged place; a press without a drag is dropped
  // without opening the menu.
  if (type == QEvent::FocusOut) {  // a lost capture
    if (pressed_) {
      if (dragging_) store_pos(live_pos_);
      pressed_ = false;
      dragging_ = false;
      update();
    }
    return false;
  }
  auto *me = static_cast<QMouseEvent *>(e);
  int x = static_cast<int>(me->position().x()), y = static_cast<int>(me->position().y());
  // Any mouse button held for the host, such as a press that began on the picture, keeps the
  // button from counting as hovered.
  bool inside = rect_.contains(x, y) && host_->mouse_buttons_down() == 0;
  if (type == QEvent::MouseMove) {
    if (!pressed_) {
      if (relative) {
        if (hover_) {
          hover_ = false;
          update();
        }
        return false;
      }
      if (inside && !hover_) {
        hover_ = true;
        update();
      } else if (!inside && hover_) {
        hover_ = false;
        update();
      }
      return false;
    }
    // Drag step.
    if (!dragging_) {
      int threshold = button_drag_threshold(QGuiApplication::styleHints()->startDragDistance());
      // Example: with a threshold of 4, a 3-pixel move on both axes is still a click; the event is
      // taken all the same.
      if (std::abs(x - press_x_) < threshold && std::abs(y - press_y_) < threshold) return true;
      dragging_ = true;
      // Starting a drag cancels any glide still running.
      gliding_ = false;
    }
    ButtonGeometry g = button_geometry(scale());
    // The new top-left is the top-left at press time plus the pointer's travel, so the grabbed
    // spot stays under the pointer.
    int left = x - press_x_ + press_left_, top = y - press_y_ + press_top_;
    live_pos_ = button_pos_from_pixels(left, top, window_->width(), window_->height(), g);
    update();
    return true;
  }
  if (type == QEvent::MouseButtonRelease) {
    if (me->button() != Qt::LeftButton || !pressed_) return false;
    pressed_ = false;
    window_->setMouseGrabEnabled(false);
    if (!dragging_) {
      update();
      host_->open_button_menu();
      return true;
    }
    ButtonPos snapped = button_snap(live_pos_, window_->width(), window_->height(), scale());
    dragging_ = false;
    // The snapped place is saved at once, before any glide ends, so the stored position is always
    // the final one.
    store_pos(snapped);
    if (snapped == live_pos_) {
      update();
      // ensure_timer is still called here, so a timer left running for nothing is stopped.
      ensure_timer();
    } else {
      glide_from_ = live_pos_;
      glide_to_ = snapped;
      gliding_ = true;
      glide_start_ms_ = now_ms();
      update();
      ensure_timer();
    }
    return true;
  }
  // Presses.
  if (relative) return false;  // clicks go to the host
  if (!inside) return false;
  if (me->button() == Qt::LeftButton) {
    // A press during a glide stops the button where it is drawn and saves that place, so the drag
    // starts from what the user sees.
    if (gliding_) {
      gliding_ = false;
      store_pos(live_pos_);
      update();
    }
    pressed_ = true;
    dragging_ = false;
    press_x_ = x;
    press_y_ = y;
    press_left_ = rect_.left;
    press_top_ = rect_.top;
    live_pos_ = stored_pos();
    window_->setMouseGrabEnabled(true);
    update();
    return true;
  }
  if (me->button() == Qt::RightButton || me->button() == Qt::MiddleButton) {
    // Only a right press opens the menu. Middle clicks and right releases or double clicks are
    // taken and do nothing.
    if (me->button() == Qt::RightButton && !pressed_ && type == QEvent::MouseButtonPress) host_->open_button_menu();
    return true;
  }
  return false;
}

void FloatingButton::reset_position() {
  // The glide home starts from where the button is drawn, not from the stored end point.
  ButtonPos current = (dragging_ || gliding_) ? live_pos_ : stored_pos();
  if (pressed_) {
    pressed_ = false;
    dragging_ = false;
    if (window_) window_->setMouseGrabEnabled(false);
  }
  store_pos(kButtonHome);
  if (!(current == kButtonHome)) {
    glide_from_ = current;
    glide_to_ = kButtonHome;
    live_pos_ = current;
    gliding_ = true;
    glide_start_ms_ = now_ms();
  } else {
    gliding_ = false;
  }
  update();
  ensure_timer();
}

void FloatingButton::on_stream() {
  // The pulse starts only when the host grants the introduction.
  if (!host_->take_button_intro()) return;
  pulse_start_ms_ = now_ms();
  update();
  ensure_timer();
}
