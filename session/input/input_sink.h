// The seams between the input handler and the rest of a screen: where its
// events go (the screen's network client) and the geometry it maps the mouse
// with (the video pipeline's content rectangle and stream size).
#pragma once

#include <tesk.h>

#include <cstdint>

// Takes input for one screen's host. Called on the GUI thread.
class InputSink {
 public:
  virtual ~InputSink() = default;
  // Queues one event reliably (key, button, wheel, relative motion, release-all).
  virtual void send_event(const tesk_input_event &event) = 0;
  // Sends one absolute pointer position, 0..65535 over the video on each axis.
  virtual void send_mouse_abs(uint16_t x, uint16_t y) = 0;
  // The host's operating system from its stream answer (1 macOS, 2 Windows, other unknown).
  virtual uint8_t host_os() const = 0;
};

// Where the video lies in the window, in the window's device pixels, and the
// size of the stream shown there.
struct ContentGeometry {
  int32_t left = 0, top = 0, width = 0, height = 0;
  int32_t stream_width = 0, stream_height = 0;
};

class ContentView {
 public:
  virtual ~ContentView() = default;
  virtual ContentGeometry content_geometry() const = 0;
};

// The host OS value of a macOS host.
inline constexpr uint8_t kHostOsMac = 1;
