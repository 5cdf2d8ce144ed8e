// Overlay painting (QPainter on a premultiplied image) and its blend over the video.
#include "media/overlay/video_overlay.h"

#include <QFont>
#include <QFontMetricsF>
#include <QOpenGLExtraFunctions>
#include <QPainter>
#include <QRadialGradient>
#include <QString>
#include <algorithm>
#include <cmath>

#include "media/overlay/overlay_geometry.h"
#include "media/video/gl_program.h"
#include "system/log/client_log.h"

namespace {

constexpr double kFontDip = 13.0;         // text size at scale 1
constexpr int kDotsPerMeter96 = 3780;     // 96 DPI: one DIP is one pixel at scale 1
constexpr double kMinScale = 0.5;

const QColor kBarColour = QColor::fromRgbF(0, 0, 0, 0.62f);
const QColor kTextColour = QColor::fromRgbF(0.93f, 0.93f, 0.93f, 1);
const QColor kDiscColour = QColor::fromRgbF(0.07f, 0.07f, 0.08f, 1);

const char kBlendFs[] = R"(
in vec2 v_tex;
out vec4 frag;
uniform sampler2D tex;
void main() { frag = texture(tex, v_tex); }
)";

QFont overlay_font(double scale) {
  QFont f;
  f.setFamilies({QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono")});
  f.setStyleHint(QFont::Monospace);
  f.setWeight(QFont::Normal);
  f.setStyle(QFont::StyleNormal);
  // Text is painted on a 96-DPI image, so 13 DIPs at scale 1 is 9.75 points.
  f.setPointSizeF(kFontDip * scale * 72.0 / 96.0);  // painted at 96 DPI: points = pixels * 0.75
  f.setStyleStrategy(QFont::NoSubpixelAntialias);
  return f;
}

QColor with_alpha(const QColor &c, double a) {
  QColor out = c;
  out.setAlphaF(static_cast<float>(std::clamp(a, 0.0, 1.0)));
  return out;
}

}  // namespace

VideoOverlay::~VideoOverlay() {
  // GL names die with the context; only the CPU side is left here.
  gl_ = nullptr;
}

bool VideoOverlay::init(QOpenGLExtraFunctions *gl, bool gles) {
  shutdown();
  gl_ = gl;
  // uv_scale is fixed at 1 ahead of the shared vertex body, so the whole image is sampled.
  std::string vs = std::string("const vec2 uv_scale = vec2(1.0, 1.0);\n") + gl_fullscreen_vs_body();
  program_ = gl_build_program(gl, gles, vs.c_str(), kBlendFs, "overlay");
  if (!program_) {
    vlog("overlay: blend program creation failed");
    shutdown();
    return false;
  }
  // Each failure path calls shutdown, which leaves gl_ null, so draw does nothing until a later
  // init succeeds.
  gl->glGenTextures(1, &texture_);
  gl->glGenVertexArrays(1, &vao_);
  if (!texture_ || !vao_) {
    vlog("overlay: texture creation failed 0x%04x", gl->glGetError());
    shutdown();
    return false;
  }
  gl->glBindTexture(GL_TEXTURE_2D, texture_);
  // Nearest filtering, because the viewport in draw matches the image size texel for texel.
  gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  gl->glUseProgram(program_);
  // Binds the sampler to unit 0, which draw activates before binding the texture.
  gl->glUniform1i(gl->glGetUniformLocation(program_, "tex"), 0);
  dirty_ = true;
  uploaded_ = false;
  return true;
}

bool VideoOverlay::attach_target(int width, int height, float scale) {
  if (!gl_) return false;
  target_w_ = width;
  target_h_ = height;
  // Scale is kept at 0.5 or above. Only a scale change forces a repaint; target size only affects
  // the viewport.
  const float s = std::max(static_cast<float>(kMinScale), scale);
  if (s != scale_) {
    scale_ = s;
    dirty_ = true;
  }
  return true;
}

void VideoOverlay::release_target() {
  target_w_ = 0;
  target_h_ = 0;
}

void VideoOverlay::set_text(const std::u16string &text) {
  // Unchanged text or button leaves dirty_ alone, so no repaint or upload happens.
  if (text == text_) return;
  text_ = text;
  dirty_ = true;
}

void VideoOverlay::set_button(const OverlayButton &button) {
  if (button == button_) return;
  button_ = button;
  dirty_ = true;
}

void VideoOverlay::repaint() {
  ++repaints_;
  dirty_ = false;
  // Clearing uploaded_ makes the next draw send the new image to the texture.
  uploaded_ = false;
  const QString text = QString::fromStdU16String(text_);
  const QFont font = overlay_font(scale_);
  OverlayBar bar;
  // The extremes start inverted, so if nothing grows them, right <= left holds and the image is
  // dropped below.
  double left = 1e9, top = 1e9, right = -1e9, bottom = -1e9;
  auto grow = [&](const OverlayRectF &r) {
    left = std::min(left, r.left);
    top = std::min(top, r.top);
    right = std::max(right, r.right);
    bottom = std::max(bottom, r.bottom);
  };
  if (!text.isEmpty()) {
    // Measured where it is painted: on a 96-DPI image, whatever the screen's DPI.
    QImage probe(1, 1, QImage::Format_RGBA8888_Premultiplied);
    probe.setDotsPerMeterX(kDotsPerMeter96);
    probe.setDotsPerMeterY(kDotsPerMeter96);
    QFontMetricsF fm(font, &probe);
    double w = 0;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &l : lines) w = std::max(w, fm.horizontalAdvance(l));
    // Height is line spacing times the line count, matching drawText's layout of the split lines.
    const double h = fm.lineSpacing() * lines.size();
    bar = overlay_bar(w, h, scale_);
    grow(bar.bar);
  }
  // The button's stroke scale is at least 1 even when scale_ is as low as 0.5.
  const OverlayButtonShape btn = overlay_button_shape(button_, std::max(1.0f, scale_));
  if (btn.drawn) grow(btn.bounds);
  if (right <= left || bottom <= top) {
    image_ = QImage();
    return;
  }
  // Floor and ceil cover fractional bounds: left 7.5 and right 40.2 give image_x_ = 7 and width
  // 34.
  image_x_ = static_cast<int>(std::floor(left));
  image_y_ = static_cast<int>(std::floor(top));
  const int w = static_cast<int>(std::ceil(right)) - image_x_;
  const int h = static_cast<int>(std::ceil(bottom)) - image_y_;
  image_ = QImage(w, h, QImage::Format_RGBA8888_Premultiplied);
  image_.setDotsPerMeterX(kDotsPerMeter96);
  image_.setDotsPerMeterY(kDotsPerMeter96);
  image_.fill(Qt::transparent);
  QPainter p(&image_);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setRenderHint(QPainter::TextAntialiasing, true);
  // The translation lets all drawing use client coordinates inside the cropped image.
  p.translate(-image_x_, -image_y_);
  if (!text.isEmpty()) {
    p.setPen(Qt::NoPen);
    p.setBrush(kBarColour);
    const QRectF r(QPointF(bar.bar.left, bar.bar.top), QPointF(bar.bar.right, bar.bar.bottom));
    p.drawRoundedRect(r, bar.radius, bar.radius);
    p.setFont(font);
    p.setPen(kTextColour);
    // A huge rectangle, so the text is neither wrapped nor clipped by the layout.
    p.drawText(QRectF(bar.text_x, bar.text_y, 8192, 8192), Qt::AlignLeft | Qt::AlignTop, text);
  }
  if (btn.drawn) {
    const QPointF c(btn.cx, btn.cy);
    if (btn.ring) {
      p.setBrush(Qt::NoBrush);
      p.setPen(QPen(with_alpha(Qt::white, btn.ring_alpha), btn.ring_width));
      p.drawEllipse(c, btn.ring_radius, btn.ring_radius);
    }
    {
      const QPointF sc(btn.cx, btn.shadow_cy);
      QRadialGradient g(sc, btn.shadow_radius);
      g.setColorAt(0.0, with_alpha(Qt::black, 0.45 * btn.op));
      // 0.819672 is about 1/1.22, so the shadow is solid out to the disc radius (shadow_radius =
      // 1.22r) and fades to transparent beyond it.
      g.setColorAt(0.819672, with_alpha(Qt::black, 0.45 * btn.op));
      g.setColorAt(1.0, with_alpha(Qt::black, 0));
      p.setPen(Qt::NoPen);
      p.setBrush(g);
      p.drawEllipse(sc, btn.shadow_radius, btn.shadow_radius);
    }
    p.setBrush(with_alpha(kDiscColour, btn.disc_alpha));
    p.drawEllipse(c, btn.r, btn.r);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(with_alpha(Qt::white, btn.outline_alpha), btn.s));
    p.drawEllipse(c, btn.outline_radius, btn.outline_radius);
    p.setPen(Qt::NoPen);
    p.setBrush(with_alpha(Qt::white, btn.op));
    // Three dots in a row centred on the disc, spaced 0.36r apart.
    for (int i = -1; i <= 1; ++i) p.drawEllipse(QPointF(btn.cx + i * btn.dot_spacing, btn.cy), btn.dot_radius, btn.dot_radius);
  }
}

bool VideoOverlay::draw() {
  if (!gl_ || !program_ || !attached()) return true;
  // With no text and a hidden button, it returns before any repaint or GL work.
  if (text_.empty() && !(button_.visible)) return true;
  if (dirty_) repaint();
  if (image_.isNull()) return true;
  QOpenGLExtraFunctions *gl = gl_;
  gl->glActiveTexture(GL_TEXTURE0);
  gl->glBindTexture(GL_TEXTURE_2D, texture_);
  if (!uploaded_) {
    // Row length is given in pixels (4 bytes each), so QImage's padded lines upload correctly; it
    // is reset afterwards so later uploads are not affected.
    gl->glPixelStorei(GL_UNPACK_ROW_LENGTH, image_.bytesPerLine() / 4);
    gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image_.width(), image_.height(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     image_.constBits());
    gl->glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    uploaded_ = true;
  }
  // GL counts viewport rows from the bottom.
  gl->glViewport(image_x_, target_h_ - (image_y_ + image_.height()), image_.width(), image_.height());
  gl->glEnable(GL_BLEND);
  // Source colours are already multiplied by alpha, so source factor ONE avoids applying alpha
  // twice.
  gl->glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);  // the image is premultiplied
  gl->glUseProgram(program_);
  gl->glBindVertexArray(vao_);
  gl->glDrawArrays(GL_TRIANGLES, 0, 3);
  gl->glDisable(GL_BLEND);
  return true;
}

void VideoOverlay::shutdown() {
  // Resets to the uninitialised state; with dirty_ set, the first draw after the next init
  // repaints.
  program_ = 0;
  texture_ = 0;
  vao_ = 0;
  gl_ = nullptr;
  release_target();
  text_.clear();
  image_ = QImage();
  dirty_ = true;
  uploaded_ = false;
}
