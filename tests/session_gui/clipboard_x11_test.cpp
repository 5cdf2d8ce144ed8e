// Clipboard sync end to end on a private X server: xclip copies and pastes
// through the real clipboard while a host-side transfer engine stands in for
// the host.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>

#include <tesk.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "session/clipboard/clipboard_images.h"
#include "session/clipboard/clipboard_sync.h"
#include "session_gui/x11_harness.h"
#include "support/clipboard_host.h"

namespace {

using namespace std::chrono_literals;
using zz_test::clip_logged_prefix;
using zz_test::pump_until;
using zz_test::xclip;

// Each test gets a running clipboard sync and a host-side engine attached to it, and TearDown
// stops them in the reverse order.
class ClipboardX11 : public ::testing::Test {
 protected:
  static constexpr uint32_t kSession = 0x7007;
  static constexpr uint64_t kDatagram = 1400;

  void SetUp() override {
    zz_test::app();
    // The log is cleared so that clip_logged_prefix sees only this test's lines.
    zz_test::clear_clip_log();
    sync = std::make_unique<WinClipboardSync>(&zz_test::capture_clip_log, true);
    ASSERT_TRUE(sync->start());
    // The host attaches to the sync it is given, so the sync has to be started first.
    ASSERT_TRUE(host.start(sync.get()));
  }

  void TearDown() override {
    // The host is stopped before the sync it was attached to.
    host.stop();
    sync->stop();
  }

  size_t host_count() { return host.count(); }
  std::pair<uint8_t, std::string> host_item(size_t i) { return host.item(i); }

  std::unique_ptr<WinClipboardSync> sync;
  zz_test::ClipboardHost host{kSession, kDatagram};
};

TEST_F(ClipboardX11, LocalTextCopyReachesTheHostWithLfLineEnds) {
  // The CRLF written here must arrive at the host as LF.
  xclip({"-i"}, "first line\r\nsecond line\n");
  ASSERT_TRUE(pump_until([&] { return host_count() == 1; }));
  EXPECT_EQ(host_item(0), (std::pair<uint8_t, std::string>(TESK_CLIP_TEXT, "first line\nsecond line\n")));
}

TEST_F(ClipboardX11, HostTextIsPastableAndNotEchoed) {
  // A zero return from offer means the item was not offered.
  ASSERT_NE(host.offer(TESK_CLIP_TEXT, "from the host\r\nline two"), 0u);
  QByteArray pasted;
  ASSERT_TRUE(pump_until([&] {
    pasted = xclip({"-o"});
    return pasted == "from the host\nline two";
  })) << pasted.toStdString();
  // The predicate is never true, so this just keeps the GUI thread turning for 300 ms, which gives
  // an echo time to reach the host; a count of zero shows none did.
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(host_count(), 0u);
}

TEST_F(ClipboardX11, SecretMarkedContentAndSyncOffSendNothing) {
  xclip({"-t", "x-kde-passwordManagerHint", "-i"}, "secret");
  // The password-manager hint target marks the copy private, and the log line confirms that the
  // sync saw it and withheld it.
  ASSERT_TRUE(pump_until([&] { return clip_logged_prefix("clipboard: local change is marked private"); }));
  sync->set_enabled(false);
  xclip({"-i"}, "copied while sync is off");
  pump_until([] { return false; }, 500ms);
  EXPECT_EQ(host_count(), 0u);
}

TEST_F(ClipboardX11, LargePictureIsDownscaledToFitAndDecodes) {
  // Noise does not compress: 2400 x 2200 x 4 bytes makes a PNG of about 21 MB
  // (written without deflate effort, which only costs time here).
  QImage noise(2400, 2200, QImage::Format_ARGB32);
  // A xorshift generator fills every pixel, alpha included, with 32 pseudo-random bits, so deflate
  // cannot shrink the data.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int y = 0; y < noise.height(); ++y) {
    auto *row = reinterpret_cast<uint32_t *>(noise.scanLine(y));
    for (int i = 0; i < noise.width(); ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      row[i] = static_cast<uint32_t>(x);
    }
  }
  QTemporaryDir dir;
  const QString path = dir.filePath("big.png");
  {
    QImageWriter writer(path, "png");
    writer.setQuality(100);  // no compression
    ASSERT_TRUE(writer.write(noise));
  }
  // Above 20 MB the picture cannot be sent as it is, which forces the downscale path.
  ASSERT_GT(QFileInfo(path).size(), 20000000);
  xclip({"-t", "image/png", "-i", path});
  // Shrinking, then 15 MB at the engine's 5 MB/s: generous for a loaded machine.
  ASSERT_TRUE(pump_until([&] { return host_count() == 1; }, 120000ms)) << zz_test::clip_log_text();
  auto [kind, bytes] = host_item(0);
  EXPECT_EQ(kind, TESK_CLIP_PNG);
  EXPECT_LE(bytes.size(), kClipPngMaxBytes);
  QImage back;
  ASSERT_TRUE(decode_png(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &back));
  EXPECT_LT(back.width(), noise.width());
  // The shrunk picture keeps the 2400:2200 aspect ratio (about 1.091) to within 0.01.
  EXPECT_NEAR(static_cast<double>(back.width()) / back.height(), 2400.0 / 2200.0, 0.01);
  EXPECT_TRUE(clip_logged_prefix("clipboard: image 2400x2200 downscaled to "));
}

TEST_F(ClipboardX11, HostPngWithAlphaIsServedByteEqual) {
  QImage img(16, 8, QImage::Format_ARGB32);
  // Alpha runs from 15 to 255 across each row, so a re-encode that changed or dropped alpha would
  // break the byte comparison below.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) img.setPixel(x, y, qRgba(x * 16, y * 32, 100, x * 16 + 15));
  std::vector<uint8_t> png;
  ASSERT_TRUE(encode_png(img, &png));
  ASSERT_NE(host.offer(TESK_CLIP_PNG, std::string(png.begin(), png.end())), 0u);
  const QByteArray expected(reinterpret_cast<const char *>(png.data()), static_cast<qsizetype>(png.size()));
  QByteArray pasted;
  ASSERT_TRUE(pump_until([&] {
    pasted = xclip({"-t", "image/png", "-o"});
    return pasted == expected;
  }));
  // Applications that take other formats get the picture too.
  const QByteArray targets = xclip({"-t", "TARGETS", "-o"});
  EXPECT_TRUE(targets.contains("image/bmp")) << targets.toStdString();
  // A host item that has been pasted must not be sent back to the host.
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(host_count(), 0u);
}

}  // namespace
