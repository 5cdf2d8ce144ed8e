// VideoPipeline: decodes the access units of one window's stream and shows
// them letterboxed with the overlay, on an OpenGL context owned by the render
// thread. Picture and overlay state arrive from other threads under one mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "media/overlay/overlay_button.h"
#include "media/video/video_types.h"

class QWindow;
struct AVFrame;

// Threads: the render thread is the thread that calls init (a screen's network
// thread, or the file player's main thread); it alone calls init, submit_frame,
// redraw, present_pending, present_deferred, take_timing, set_overlay_text,
// stats and shutdown. The UI thread owns the window: it calls prepare_window
// before the window is created, pushes size, minimised/exposed state and DPI
// scale (on_resize, on_window_state, on_dpi_scale), calls content_rect and
// set_button, and destroys the window only after the render thread's shutdown.
// stream_width and stream_height may be read by any thread.
class VideoPipeline {
 public:
  VideoPipeline();
  // Full teardown when shutdown did not run yet (then on the render thread).
  ~VideoPipeline();
  VideoPipeline(const VideoPipeline &) = delete;
  VideoPipeline &operator=(const VideoPipeline &) = delete;

  // UI thread, before the window is created: an OpenGL surface with the
  // pipeline's format (swap interval 0, reset notification).
  static void prepare_window(QWindow *window);

  // Render thread: (re)builds context, shaders, overlay and decoder for the
  // window from a full teardown; codec 2 = H.264, any other value HEVC. Clears
  // the window to black once. False (logged "video pipeline init FAILED") when
  // the context, the shaders or both decoder attempts fail; then nothing is
  // held and submit_frame and redraw do nothing.
  bool init(QWindow *window, int codec);

  // Render thread, before it ends: teardown that releases the GL context, so
  // the UI thread may destroy the window. init may follow.
  void shutdown();

  // UI thread pushes. The client size in pixels; the next submit_frame or
  // redraw follows it.
  void on_resize(int width, int height);
  // Minimised (or of zero size) and exposed state; nothing is presented while
  // minimised or not exposed.
  void on_window_state(bool minimised, bool exposed);
  // Window DPI / 96; the overlay scales its bar and font by it.
  void on_dpi_scale(float scale);

  // Letterbox of the stream size inside the client size (whole client before
  // any picture).
  VideoRect content_rect() const;
  // Copies the button; the caller then asks the render thread to redraw.
  void set_button(const OverlayButton &button);
  // Stores a text that differs from the current one; drawn with the next present.
  void set_overlay_text(const std::u16string &text);

  int stream_width() const;
  int stream_height() const;

  // Decodes one Annex B access unit, uploads, draws and presents (or defers).
  // With present false the clean picture is uploaded but its present waits as
  // a deferred one: a newer picture replaces it, present_deferred shows it.
  // Null data, size 0 or a size above INT_MAX: false at once. True only when a
  // clean picture was produced and drawn and the device is still usable; false
  // asks the caller to request a key frame.
  bool submit_frame(const uint8_t *data, size_t size, bool key, bool present = true);
  // Recovers a lost device when due, follows the size and shows the last
  // picture again (no statistics).
  void redraw();
  bool present_pending() const;
  // When a present waits for the latency fence: draws and presents, forced
  // once it has waited 100 ms.
  void present_deferred();
  // Sums since the previous call (render thread only).
  VideoTiming take_timing();
  // The last completed one-second window if it completed within 2 s, else
  // zeros; errors is always the current count.
  VideoStats stats() const;

  // Uploads, draws and presents an already decoded picture, as submit_frame
  // does after decoding (benchmarks and tests measure presentation alone).
  bool present_picture(const AVFrame *frame);

  // Test seams: a lost device injected at the next device check, recreations
  // made to fail, the latency fence held unsignalled.
  struct TestSeams {
    std::atomic<bool> lose_device{false};
    std::atomic<int> fail_recreations{0};
    std::atomic<bool> hold_fence{false};
    std::atomic<int> presents{0};       // swaps done
    std::atomic<int> recreations{0};    // recreation attempts
  };
  TestSeams &test_seams();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
