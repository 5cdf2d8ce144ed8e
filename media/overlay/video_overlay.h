// The text bar and the floating button over the video: painted with QPainter
// into a premultiplied image on the render thread, uploaded as a texture and
// blended over the picture. Repainted only when text, button or scale change.
#pragma once

#include <QImage>
#include <string>

#include "media/overlay/overlay_button.h"

class QOpenGLExtraFunctions;

class VideoOverlay {
 public:
  VideoOverlay() = default;
  ~VideoOverlay();
  VideoOverlay(const VideoOverlay &) = delete;
  VideoOverlay &operator=(const VideoOverlay &) = delete;

  // With the render thread's context current: the blend program and texture.
  // False (logged, after shutdown) on any failure: the overlay stays disabled.
  bool init(QOpenGLExtraFunctions *gl, bool gles);
  // Adopts the drawable size in pixels and the scale (raised to 0.5 at least).
  bool attach_target(int width, int height, float scale);
  void release_target();
  bool attached() const { return target_w_ > 0 && target_h_ > 0; }
  // A new text drops the painted image; the same text changes nothing. Empty = no bar.
  void set_text(const std::u16string &text);
  const std::u16string &text() const { return text_; }
  void set_button(const OverlayButton &button);
  const OverlayButton &button() const { return button_; }
  float scale() const { return scale_; }
  // Blends the bar and button over the current framebuffer. Returns false only
  // when the target must be attached again (never here; kept for the caller's loop).
  bool draw();
  // Forgets the GL objects (they die with the pipeline's context, which is
  // destroyed right after) and empties the text; repeatable.
  void shutdown();

  // The painted image and where it goes (tests and the benchmark look at it).
  const QImage &image() const { return image_; }
  int image_x() const { return image_x_; }
  int image_y() const { return image_y_; }
  int repaints() const { return repaints_; }

 private:
  void repaint();

  QOpenGLExtraFunctions *gl_ = nullptr;
  unsigned program_ = 0;
  unsigned texture_ = 0;
  unsigned vao_ = 0;
  int target_w_ = 0, target_h_ = 0;
  std::u16string text_;
  OverlayButton button_;
  float scale_ = 1.0f;
  bool dirty_ = true;     // image must be painted again
  bool uploaded_ = false;  // texture holds the current image
  QImage image_;
  int image_x_ = 0, image_y_ = 0;
  int repaints_ = 0;
};
