// Host cursors as real X cursors: read back from the server with XFixes after
// the manager's cursor is set on a window under the pointer.
#include "media/cursor/cursor_manager.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>
#include <QWindow>

#include "support/display/qt_app.h"  // Qt first: the X headers define None, Bool, ...

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <optional>
#include <vector>


namespace {

// The server's current cursor as XFixes reports it (premultiplied ARGB words).
struct ServerCursor {
  // Filled by read() from the server's current cursor. The serial lets a test see that the cursor
  // changed when its size and hot spot stay the same.
  int width = 0, height = 0, hot_x = 0, hot_y = 0;
  unsigned long serial = 0;
  std::vector<uint32_t> pixels;
};

// Builds an unpremultiplied image: w*h pixels of four bytes each, in blue, green, red, alpha
// order, all the same colour.
CursorImage solid_image(uint32_t id, int w, int h, int hx, int hy, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
  CursorImage img;
  img.id = id;
  img.width = w;
  img.height = h;
  img.hot_x = hx;
  img.hot_y = hy;
  for (int i = 0; i < w * h; ++i) img.pixels.insert(img.pixels.end(), {b, g, r, a});
  return img;
}

class CursorOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    // A separate Xlib connection, so every read goes to the server rather than to the toolkit's
    // own cursor state.
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr) << "no X display";
    int event_base = 0, error_base = 0;
    // XFixesGetCursorImage in read() needs the extension, so the fixture fails early without it.
    ASSERT_TRUE(XFixesQueryExtension(dpy_, &event_base, &error_base));
    window_.setGeometry(100, 100, 300, 200);
    window_.show();
    QElapsedTimer t;
    t.start();
    while (!window_.windowHandle()->isExposed() && t.elapsed() < 5000) QApplication::processEvents(QEventLoop::AllEvents, 20);
    // Setup fails if the window is not exposed within the 5 s wait.
    ASSERT_TRUE(window_.windowHandle()->isExposed());
    // With the pointer over the window's centre, the server's current cursor is the one set on
    // this window.
    QCursor::setPos(window_.mapToGlobal(window_.rect().center()));
  }
  void TearDown() override {
    if (dpy_) XCloseDisplay(dpy_);
  }

  ServerCursor read() {
    ServerCursor c;
    XFixesCursorImage *img = XFixesGetCursorImage(dpy_);
    // A failed query leaves a zero-size cursor, which never matches the size show() waits for.
    if (!img) return c;
    c.width = img->width;
    c.height = img->height;
    c.hot_x = img->xhot;
    c.hot_y = img->yhot;
    c.serial = img->cursor_serial;
    // XFixes hands pixels back as unsigned long; each holds one 32-bit ARGB word, so the cast
    // keeps the whole value.
    for (int i = 0; i < img->width * img->height; ++i) c.pixels.push_back(uint32_t(img->pixels[i]));
    XFree(img);
    return c;
  }

  // Shows cursor on the window and waits until the server reports a cursor of
  // the given size and hot spot (the pointer is over the window). Size alone
  // is not enough: the window's own arrow is 24 pixels square too, and it
  // stays until the toolkit's request reaches the server.
  ServerCursor show(const QCursor &cursor, int width, int height, int hot_x, int hot_y) {
    // Setting the cursor only queues a toolkit request; the loop below processes events until the
    // server reports the wanted shape or 5 s pass.
    window_.setCursor(cursor);
    ServerCursor c;
    QElapsedTimer t;
    t.start();
    do {
      QApplication::processEvents(QEventLoop::AllEvents, 10);
      c = read();
    } while ((c.width != width || c.height != height || c.hot_x != hot_x || c.hot_y != hot_y) && t.elapsed() < 5000);
    return c;
  }

  Display *dpy_ = nullptr;
  QWidget window_;
};

TEST_F(CursorOnX, AShapeReadsBackWithItsSizeHotSpotAndPremultipliedPixels) {
  struct Case {
    CursorImage image;
    double scale;
    int width, height, hot_x, hot_y;
  } cases[] = {
      {solid_image(7, 32, 32, 5, 9, 40, 80, 200, 128), 1.0, 32, 32, 5, 9},
      {solid_image(8, 32, 32, 31, 31, 40, 80, 200, 128), 1.5, 48, 48, 47, 47},
      {solid_image(9, 20, 10, 19, 0, 40, 80, 200, 128), 2.0, 40, 20, 38, 0},
  };
  // Expected hot spots scale with the image: (31,31) at 1.5 becomes (47,47) in a 48x48 cursor, and
  // (19,0) at 2 becomes (38,0).
  for (auto &c : cases) {
    SCOPED_TRACE(c.image.id);
    CursorManager m;
    m.set_scale(c.scale);
    // The current id is chosen before its image arrives, so adding the shape must make it the
    // current cursor.
    m.set_current(c.image.id);
    // The id was already read by SCOPED_TRACE before the image is moved away.
    m.add_shape(std::move(c.image));
    ServerCursor got = show(m.current(), c.width, c.height, c.hot_x, c.hot_y);
    ASSERT_EQ(got.width, c.width);
    ASSERT_EQ(got.height, c.height);
    EXPECT_EQ(got.hot_x, c.hot_x);
    EXPECT_EQ(got.hot_y, c.hot_y);
    // B40 G80 R200 at alpha 128, premultiplied: 0x80 64 28 14.
    EXPECT_EQ(got.pixels[size_t(got.width) * (got.height / 2) + got.width / 2], 0x80642814u);
  }
}

TEST_F(CursorOnX, AHiddenHostCursorIsTheBlankCursor) {
  CursorManager m;
  // A 16x16 opaque white shape is shown first, so the blank cursor that follows has a known serial
  // to differ from.
  m.set_current(1);
  m.add_shape(solid_image(1, 16, 16, 0, 0, 255, 255, 255, 255));
  ServerCursor shown = show(m.current(), 16, 16, 0, 0);
  ASSERT_EQ(shown.width, 16);
  m.set_visible(false);
  QCursor hidden = m.current();
  EXPECT_EQ(hidden.shape(), Qt::BlankCursor);
  window_.setCursor(hidden);
  ServerCursor got;
  QElapsedTimer t;
  t.start();
  do {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    got = read();
  } while (got.serial == shown.serial && t.elapsed() < 5000);
  ASSERT_NE(got.serial, shown.serial);
  // Blank means every premultiplied word has alpha 0.
  for (uint32_t p : got.pixels) ASSERT_EQ(p >> 24, 0u) << "a visible pixel in the blank cursor";
}

TEST_F(CursorOnX, ASmallScaleChangeKeepsTheCursorAndALargerOneRemakesIt) {
  CursorManager m;
  m.set_current(3);
  m.add_shape(solid_image(3, 32, 32, 0, 0, 40, 80, 200, 128));
  const QCursor first = m.current();
  ServerCursor at_one = show(first, 32, 32, 0, 0);
  ASSERT_EQ(at_one.width, 32);

  // Zero and negative scales are ignored, leaving the scale at 1.0.
  m.set_scale(0);
  m.set_scale(-1);
  EXPECT_EQ(m.scale(), 1.0);
  // A 0.5% change keeps the same pixmap and the same server cursor serial.
  m.set_scale(1.005);
  const QCursor kept = m.current();
  EXPECT_EQ(kept.pixmap().cacheKey(), first.pixmap().cacheKey());
  EXPECT_EQ(show(kept, 32, 32, 0, 0).serial, at_one.serial);

  // At 1.02 the 32-pixel image becomes 32*1.02 = 32.64, read back as 33 pixels, with a new serial.
  m.set_scale(1.02);
  const QCursor remade = m.current();
  EXPECT_NE(remade.pixmap().cacheKey(), first.pixmap().cacheKey());
  ServerCursor at_two = show(remade, 33, 33, 0, 0);
  EXPECT_EQ(at_two.width, 33);
  EXPECT_NE(at_two.serial, at_one.serial);
}

TEST_F(CursorOnX, TheSixtyFifthShapeKeepsTheCurrentOne) {
  CursorManager m;
  m.set_current(1);
  m.add_shape(solid_image(1, 24, 24, 2, 3, 40, 80, 200, 128));  // the oldest: first in line to go
  // Ids 2 through kMaxShapes+1 add kMaxShapes more shapes, one past the limit, so exactly one
  // shape must go.
  for (uint32_t id = 2; id <= CursorManager::kMaxShapes + 1; ++id) m.add_shape(solid_image(id, 8, 8, 0, 0, 0, 0, 0, 255));
  EXPECT_EQ(m.shape_count(), CursorManager::kMaxShapes);
  EXPECT_TRUE(m.has_shape(1));
  EXPECT_FALSE(m.has_shape(2)) << "the oldest shape other than the current one goes";
  ServerCursor got = show(m.current(), 24, 24, 2, 3);
  ASSERT_EQ(got.width, 24);
  EXPECT_EQ(got.hot_x, 2);
  // The kept current shape still reads back with the premultiplied value of its colour.
  EXPECT_EQ(got.pixels[0], 0x80642814u);
}

TEST(CursorManager, FallsBackToTheArrowAndForgetsOnClear) {
  CursorManager m;
  EXPECT_EQ(m.current().shape(), Qt::ArrowCursor) << "no current shape";
  m.set_current(5);
  EXPECT_EQ(m.current().shape(), Qt::ArrowCursor) << "current shape without an image yet";

  CursorImage broken = solid_image(5, 4, 4, 0, 0, 1, 2, 3, 255);
  // Dropping one byte leaves the buffer short of width*height*4, so no cursor can be built from
  // it.
  broken.pixels.pop_back();
  m.add_shape(broken);
  EXPECT_EQ(m.current().shape(), Qt::ArrowCursor) << "an image no cursor can be made of";

  // The count stays 1, so the broken image under id 5 was replaced rather than kept alongside.
  m.add_shape(solid_image(5, 12, 6, 0, 0, 1, 2, 3, 255));  // re-adding an id replaces its image
  EXPECT_EQ(m.shape_count(), 1u);
  QCursor made = m.current();
  EXPECT_EQ(made.shape(), Qt::BitmapCursor);
  EXPECT_EQ(made.pixmap().size(), QSize(12, 6));

  m.set_visible(false);
  m.clear();
  EXPECT_EQ(m.shape_count(), 0u);
  EXPECT_EQ(m.current_id(), 0u);
  // Visibility was turned off before clear, so this checks that clear leaves it alone.
  EXPECT_FALSE(m.visible()) << "clear keeps the visibility";
  m.set_visible(true);
  EXPECT_EQ(m.current().shape(), Qt::ArrowCursor);

  EXPECT_FALSE(cursor_create(broken, 1.0).has_value());
  // An oversized scale is ignored: the 32x32 image comes out at 32x32.
  std::optional<QCursor> big = cursor_create(solid_image(6, 32, 32, 31, 31, 1, 2, 3, 255), 20);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->pixmap().size(), QSize(32, 32)) << "scale 20 counts as 1";
}

}  // namespace
