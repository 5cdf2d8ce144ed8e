// The floating button on a screen window: layout, hover, press, drag, snap, glide, pulse.
#include <QEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QStyleHints>

#include <chrono>

#include "app/connection/connection.h"

namespace {

// steady_clock, so changes to the wall clock do not disturb glide and pulse timing. Only
// differences between two readings are used.
uint64_t now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// 96 DPI is scale 1.0 and 144 DPI is 1.5. Without a window the scale is 1.0.
double scale_of(const HostScreen *s) { return s->window ? s->window->dpi() / 96.0 : 1.0; }

// screen indexes the four-slot array directly, so it must be 0..3.
ButtonPos stored_pos(const HostScreen *s) { return s->app->prefs.button_pos[static_cast<size_t>(s->screen)]; }

// Clamps before storing. Every call saves the whole preference set to client.ini.
void store_pos(HostScreen *s, ButtonPos p) {
  s->app->prefs.button_pos[static_cast<size_t>(s->screen)] = button_clamp(p);
  app_save_prefs(s->app->prefs);
}

// Releases the mouse grab and clears pressed, dragging and hover without storing live_pos.
void end_press(HostScreen *s) {
  if (s->window) s->window->setMouseGrabEnabled(false);
  s->button_pressed = false;
  s->button_dragging = false;
  s->button_hover = false;
}

}  // namespace

bool button_shown(const HostScreen *s) { return s->app->prefs.button_visible && !s->closing; }

// While dragging or gliding the button is drawn at live_pos, otherwise at the stored position. The
// pipeline is handed a new look only when it differs from button_last, so repeated calls with no
// change cause no redraw.
void button_update(HostScreen *s) {
  if (!s->window || s->closing) return;
  int cw = s->window->width(), ch = s->window->height();
  ButtonGeometry g = button_geometry(scale_of(s));
  ButtonPos pos = (s->button_dragging || s->gliding) ? s->live_pos : stored_pos(s);
  s->button_rect = button_rect_at(pos, cw, ch, g);
  OverlayButton b;
  b.active = false;
  b.opacity = 0.7f;
  b.pulse = -1.0f;
  bool pulsing = false;
  if (!s->app->prefs.button_visible) {
    // Hiding the button ends a press in progress, so the mouse grab is not left on.
    if (s->button_pressed) end_press(s);
    s->button_hover = false;
    b.visible = false;
  } else {
    // Drawn only when the client area is at least the button's size on both axes.
    b.visible = cw >= g.size && ch >= g.size;
    if (s->pulse_start_ms) {
      double phase = button_pulse_phase(static_cast<int64_t>(now_ms() - s->pulse_start_ms));
      // A negative phase means the pulse has ended. Clearing pulse_start_ms lets ensure_timer stop
      // the timer. A pulse still counts for the look while the window is too small to draw it.
      if (phase < 0) {
        s->pulse_start_ms = 0;
      } else {
        pulsing = true;
        if (b.visible) b.pulse = static_cast<float>(phase);
      }
    }
  }
  b.left = s->button_rect.left;
  b.top = s->button_rect.top;
  b.right = s->button_rect.right;
  b.bottom = s->button_rect.bottom;
  ButtonLook look = button_look(s->button_pressed, s->input.relative_wanted(), s->button_menu_open,
                                s->button_dragging, pulsing, s->button_hover);
  b.active = look.active;
  b.opacity = static_cast<float>(look.opacity);
  if (b == s->button_last) return;
  s->button_last = b;
  s->pipeline.set_button(b);
  s->net.request_redraw();
}

void button_update_all(Connection *app) {
  if (app->main) button_update(app->main.get());
  for (auto &s : app->screens) button_update(s);
}

// The timer runs only while gliding or pulsing. startTimer returns 0 on failure, so timer_on stays
// false and the next call tries again.
void ensure_timer(HostScreen *s) {
  if (!s->window) return;
  bool running = s->gliding || s->pulse_start_ms != 0;
  if (running && !s->timer_on) {
    s->timer_id = s->window->startTimer(kButtonTimerMs, Qt::PreciseTimer);
    s->timer_on = s->timer_id != 0;
  } else if (!running && s->timer_on) {
    s->window->killTimer(s->timer_id);
    s->timer_id = 0;
    s->timer_on = false;
  }
}

void button_on_timer(HostScreen *s) {
  if (s->gliding) {
    bool done = false;
    // The position comes from elapsed time, not a tick count, so a late tick jumps ahead rather
    // than slowing the glide.
    s->live_pos = button_glide_at(s->glide_from, s->glide_to, static_cast<int64_t>(now_ms() - s->glide_start_ms), &done);
    if (done) s->gliding = false;
  }
  button_update(s);
  ensure_timer(s);
}

// Returns true when the button consumed the event, so it is not passed on to the host input.
bool button_handle(HostScreen *s, QEvent *e) {
  if (!button_shown(s)) return false;
  auto type = e->type();
  if (type == QEvent::Leave) {
    if (s->button_hover) {
      s->button_hover = false;
      button_update(s);
    }
    // Hover is cleared, but the event still goes on.
    return false;
  }
  if (type != QEvent::MouseMove && type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease &&
      type != QEvent::MouseButtonDblClick && type != QEvent::FocusOut)
    return false;
  bool relative = s->input.relative_wanted();
  // A drag keeps the place it reached. A press without a drag is dropped without opening the menu.
  if (type == QEvent::FocusOut) {  // a lost capture
    if (s->button_pressed) {
      if (s->button_dragging) store_pos(s, s->live_pos);
      s->button_pressed = false;
      s->button_dragging = false;
      button_update(s);
    }
    return false;
  }
  auto *me = static_cast<QMouseEvent *>(e);
  int x = static_cast<int>(me->position().x()), y = static_cast<int>(me->position().y());
  // No click counts as inside while input reports host-side buttons held.
  bool inside = s->button_rect.contains(x, y) && s->input.buttons() == 0;
  if (type == QEvent::MouseMove) {
    if (!s->button_pressed) {
      // In relative mode hover is cleared and moves pass on to the host.
      if (relative) {
        if (s->button_hover) {
          s->button_hover = false;
          button_update(s);
        }
        return false;
      }
      if (inside && !s->button_hover) {
        s->button_hover = true;
        button_update(s);
      } else if (!inside && s->button_hover) {
        s->button_hover = false;
        button_update(s);
      }
      return false;
    }
    // Drag step.
    if (!s->button_dragging) {
      // Moves smaller than the system drag distance on both axes are consumed without starting a
      // drag, so a shaky click still opens the menu. A drag also stops any glide.
      int threshold = button_drag_threshold(QGuiApplication::styleHints()->startDragDistance());
      if (std::abs(x - s->press_x) < threshold && std::abs(y - s->press_y) < threshold) return true;
      s->button_dragging = true;
      s->gliding = false;
    }
    ButtonGeometry g = button_geometry(scale_of(s));
    // Keeps the grab point. For example, a press at (100,50) on a rect at (90,40), followed by a
    // move to (130,70), gives a top-left of (120,60).
    int left = x - s->press_x + s->press_left, top = y - s->press_y + s->press_top;
    s->live_pos = button_pos_from_pixels(left, top, s->window->width(), s->window->height(), g);
    button_update(s);
    return true;
  }
  if (type == QEvent::MouseButtonRelease) {
    // Releases of other buttons, or releases with no press, pass on.
    if (me->button() != Qt::LeftButton || !s->button_pressed) return false;
    s->button_pressed = false;
    s->window->setMouseGrabEnabled(false);
    if (!s->button_dragging) {
      button_update(s);
      show_button_menu(s);
      return true;
    }
    // The snapped place is stored at once. If it differs, the button then glides there from
    // live_pos.
    ButtonPos snapped = button_snap(s->live_pos, s->window->width(), s->window->height(), scale_of(s));
    s->button_dragging = false;
    store_pos(s, snapped);
    if (snapped == s->live_pos) {
      button_update(s);
      ensure_timer(s);
    } else {
      s->glide_from = s->live_pos;
      s->glide_to = snapped;
      s->gliding = true;
      s->glide_start_ms = now_ms();
      button_update(s);
      ensure_timer(s);
    }
    return true;
  }
  // Presses.
  if (relative) return false;  // clicks go to the host
  if (!inside) return false;
  if (me->button() == Qt::LeftButton) {
    // A press during a glide stops it, and the place reached replaces the snapped one stored at
    // release.
    if (s->gliding) {
      s->gliding = false;
      store_pos(s, s->live_pos);
      button_update(s);
    }
    s->button_pressed = true;
    s->button_dragging = false;
    s->press_x = x;
    s->press_y = y;
    s->press_left = s->button_rect.left;
    s->press_top = s->button_rect.top;
    s->live_pos = stored_pos(s);
    s->window->setMouseGrabEnabled(true);
    button_update(s);
    return true;
  }
  // Right and middle clicks over the button never reach the host. Only a right press outside a
  // left press opens the menu; a double-click does not.
  if (me->button() == Qt::RightButton || me->button() == Qt::MiddleButton) {
    if (me->button() == Qt::RightButton && !s->button_pressed && type == QEvent::MouseButtonPress) show_button_menu(s);
    return true;
  }
  return false;
}

// Home is stored at once. The button glides to it from its current place only when that place
// differs.
void button_reset_position(HostScreen *s) {
  ButtonPos current = (s->button_dragging || s->gliding) ? s->live_pos : stored_pos(s);
  if (s->button_pressed) {
    s->button_pressed = false;
    s->button_dragging = false;
    if (s->window) s->window->setMouseGrabEnabled(false);
  }
  store_pos(s, kButtonHome);
  if (!(current == kButtonHome)) {
    s->glide_from = current;
    s->glide_to = kButtonHome;
    s->live_pos = current;
    s->gliding = true;
    s->glide_start_ms = now_ms();
  } else {
    s->gliding = false;
  }
  button_update(s);
  ensure_timer(s);
}

// intro_shown is set and saved before the pulse starts, so the pulse plays once per settings file,
// on the first screen to stream.
void button_on_stream(HostScreen *s) {
  Connection *app = s->app;
  if (app->prefs.intro_shown || !app->prefs.button_visible || s->closing) return;
  app->prefs.intro_shown = true;
  app_save_prefs(app->prefs);
  s->pulse_start_ms = now_ms();
  button_update(s);
  ensure_timer(s);
}
