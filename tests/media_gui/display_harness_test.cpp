// The private display every GUI test runs on: OpenGL through Mesa, fonts, a
// window manager, and a server that takes only cookie holders. Under
// AddressSanitizer this also shows the display stack's leaks stay suppressed.
#include <gtest/gtest.h>

#include <QImage>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPainter>

#include "support/display/qt_app.h"  // Qt first: the X headers define None, Bool, ...

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <string>


namespace {

// Clears a 4x4 texture-backed framebuffer to orange and reads one pixel back, which proves that GL
// calls reach a working driver.
TEST(DisplayHarness, RendersOpenGLThroughMesa) {
  QOffscreenSurface surface;
  surface.create();
  QOpenGLContext ctx;
  ASSERT_TRUE(ctx.create());
  ASSERT_TRUE(ctx.makeCurrent(&surface));
  QOpenGLFunctions *gl = ctx.functions();
  GLuint fbo = 0, tex = 0;
  gl->glGenTextures(1, &tex);
  gl->glBindTexture(GL_TEXTURE_2D, tex);
  gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  gl->glGenFramebuffers(1, &fbo);
  gl->glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  gl->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
  // An incomplete framebuffer would make the read below meaningless, so the test stops here.
  ASSERT_EQ(gl->glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
  gl->glClearColor(1.0f, 0.5f, 0.0f, 1.0f);
  gl->glClear(GL_COLOR_BUFFER_BIT);
  unsigned char px[4] = {};
  gl->glReadPixels(1, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
  EXPECT_EQ(px[0], 255);
  // 0.5 of 255 is 127.5, which may round either way, hence the tolerance of 1.
  EXPECT_NEAR(px[1], 128, 1);
  EXPECT_EQ(px[2], 0);
  gl->glDeleteFramebuffers(1, &fbo);
  gl->glDeleteTextures(1, &tex);
  ctx.doneCurrent();
}

// More than 50 dark pixels on a white image can only come from glyphs, so fonts load and
// rasterise.
TEST(DisplayHarness, DrawsText) {
  QImage img(200, 40, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::white);
  {
    QPainter p(&img);
    p.setPen(Qt::black);
    p.setFont(QFont("DejaVu Sans", 16));
    p.drawText(img.rect(), Qt::AlignCenter, "Cursor 42");
  }
  int dark = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) dark += qGray(img.pixel(x, y)) < 128;
  EXPECT_GT(dark, 50);
}

TEST(DisplayHarness, HasAWindowManagerAndRefusesClientsWithoutTheCookie) {
  Display *dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  // A window manager puts its check window in this root property, so one returned item means one
  // is running.
  Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *data = nullptr;
  ASSERT_EQ(XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW, &type, &format, &count,
                               &after, &data),
            Success);
  EXPECT_EQ(count, 1u) << "no window manager on the test display";
  if (data) XFree(data);
  XCloseDisplay(dpy);

  const char *cookie_file = std::getenv("XAUTHORITY");
  ASSERT_NE(cookie_file, nullptr);
  const std::string saved = cookie_file;
  // Points the cookie file at an empty one, then restores the real path at once, before any
  // assertion, so a failure here does not lock later tests out of the display.
  setenv("XAUTHORITY", "/dev/null", 1);
  Display *stranger = XOpenDisplay(nullptr);
  setenv("XAUTHORITY", saved.c_str(), 1);
  EXPECT_EQ(stranger, nullptr);
  if (stranger) XCloseDisplay(stranger);
}

}  // namespace
