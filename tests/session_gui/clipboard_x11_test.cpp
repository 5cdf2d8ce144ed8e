// Clipboard sync end to end on a private X server: xclip copies and pastes
// through the real clipboard while a host-side transfer engine stands in for
// the host.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QProcess>
#include <QTemporaryDir>

#include <tesk.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/clipboard/clipboard_images.h"
#include "session/clipboard/clipboard_sync.h"

namespace {

using namespace std::chrono_literals;

std::mutex g_log_mutex;
std::vector<std::string> g_log;

void capture_log(const char *line) {
  std::lock_guard lock(g_log_mutex);
  g_log.emplace_back(line);
}

bool logged_prefix(const std::string &prefix) {
  std::lock_guard lock(g_log_mutex);
  for (const auto &l : g_log)
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

QGuiApplication *app() {
  static int argc = 1;
  static char name[] = "test_session_gui";
  static char *argv[] = {name, nullptr};
  if (!QGuiApplication::instance()) new QGuiApplication(argc, argv);
  return static_cast<QGuiApplication *>(QGuiApplication::instance());
}

template <class F>
bool pump_until(F done, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

// Runs xclip while the GUI thread keeps serving the clipboard (xclip -o asks us).
QByteArray xclip(const QStringList &args, const QByteArray &input = {}) {
  QProcess p;
  p.start("xclip", QStringList{"-selection", "clipboard"} + args);
  if (!input.isEmpty()) p.write(input);
  p.closeWriteChannel();
  // "xclip -i" stays behind as the owner: only its parent finishes.
  pump_until([&] { return p.state() == QProcess::NotRunning; }, 10000ms);
  EXPECT_EQ(p.state(), QProcess::NotRunning) << args.join(' ').toStdString();
  return p.readAllStandardOutput();
}

class ClipboardX11 : public ::testing::Test {
 protected:
  static constexpr uint32_t kSession = 0x7007;
  static constexpr uint64_t kDatagram = 1400;

  void SetUp() override {
    app();
    sync = std::make_unique<WinClipboardSync>(&capture_log, true);
    ASSERT_TRUE(sync->start());
    tesk_clip_config cfg{};
    cfg.user = this;
    cfg.send = [](void *u, const uint8_t *p, size_t n) {
      auto *self = static_cast<ClipboardX11 *>(u);
      self->queue(&self->to_viewer, p, n);
    };
    cfg.deliver = [](void *u, uint32_t, uint8_t kind, uint8_t *data, size_t n) {
      auto *self = static_cast<ClipboardX11 *>(u);
      std::lock_guard lock(self->mutex);
      self->at_host.push_back({kind, std::string(reinterpret_cast<char *>(data), n)});
      tesk_clip_free(data);
    };
    host = tesk_clip_create(&cfg);
    ASSERT_NE(host, nullptr);
    tesk_clip_set_session(host, kSession, kDatagram);
    pump = std::thread([this] { run_pump(); });
    sync->session_up(kSession, kDatagram, [this](const uint8_t *p, size_t n) { queue(&to_host, p, n); });
  }

  void TearDown() override {
    sync->session_down(0);
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    cv.notify_all();
    pump.join();
    sync->stop();
    tesk_clip_destroy(host);
  }

  void queue(std::deque<std::vector<uint8_t>> *q, const uint8_t *p, size_t n) {
    {
      std::lock_guard lock(mutex);
      q->emplace_back(p, p + n);
    }
    cv.notify_all();
  }

  void run_pump() {
    std::unique_lock lock(mutex);
    for (;;) {
      cv.wait(lock, [this] { return stopping || !to_host.empty() || !to_viewer.empty(); });
      if (stopping) return;
      const bool for_host = !to_host.empty();
      auto &q = for_host ? to_host : to_viewer;
      std::vector<uint8_t> p = std::move(q.front());
      q.pop_front();
      lock.unlock();
      if (for_host) {
        tesk_clip_receive(host, p.data(), p.size());
      } else {
        sync->receive(p.data(), p.size());
      }
      lock.lock();
    }
  }

  size_t host_count() {
    std::lock_guard lock(mutex);
    return at_host.size();
  }
  std::pair<uint8_t, std::string> host_item(size_t i) {
    std::lock_guard lock(mutex);
    return at_host.at(i);
  }

  std::unique_ptr<WinClipboardSync> sync;
  tesk_clip *host = nullptr;
  std::thread pump;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> to_host, to_viewer;
  bool stopping = false;
  std::vector<std::pair<uint8_t, std::string>> at_host;
};

TEST_F(ClipboardX11, LocalTextCopyReachesTheHostWithLfLineEnds) {
  xclip({"-i"}, "first line\r\nsecond line\n");
  ASSERT_TRUE(pump_until([&] { return host_count() == 1; }));
  EXPECT_EQ(host_item(0), (std::pair<uint8_t, std::string>(TESK_CLIP_TEXT, "first line\nsecond line\n")));
}

TEST_F(ClipboardX11, HostTextIsPastableAndNotEchoed) {
  const std::string text = "from the host\r\nline two";
  ASSERT_NE(tesk_clip_offer(host, TESK_CLIP_TEXT, reinterpret_cast<const uint8_t *>(text.data()), text.size()), 0u);
  QByteArray pasted;
  ASSERT_TRUE(pump_until([&] {
    pasted = xclip({"-o"});
    return pasted == "from the host\nline two";
  })) << pasted.toStdString();
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(host_count(), 0u);
}

TEST_F(ClipboardX11, SecretMarkedContentAndSyncOffSendNothing) {
  xclip({"-t", "x-kde-passwordManagerHint", "-i"}, "secret");
  ASSERT_TRUE(pump_until([&] { return logged_prefix("clipboard: local change is marked private"); }));
  sync->set_enabled(false);
  xclip({"-i"}, "copied while sync is off");
  pump_until([] { return false; }, 500ms);
  EXPECT_EQ(host_count(), 0u);
}

TEST_F(ClipboardX11, LargePictureIsDownscaledToFitAndDecodes) {
  // Noise does not compress: 2400 x 2200 x 4 bytes makes a PNG of about 21 MB
  // (written without deflate effort, which only costs time here).
  QImage noise(2400, 2200, QImage::Format_ARGB32);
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
  ASSERT_GT(QFileInfo(path).size(), 20000000);
  xclip({"-t", "image/png", "-i", path});
  // Shrinking, then 15 MB at the engine's 5 MB/s: generous for a loaded machine.
  ASSERT_TRUE(pump_until([&] { return host_count() == 1; }, 120000ms));
  auto [kind, bytes] = host_item(0);
  EXPECT_EQ(kind, TESK_CLIP_PNG);
  EXPECT_LE(bytes.size(), kClipPngMaxBytes);
  QImage back;
  ASSERT_TRUE(decode_png(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &back));
  EXPECT_LT(back.width(), noise.width());
  EXPECT_NEAR(static_cast<double>(back.width()) / back.height(), 2400.0 / 2200.0, 0.01);
  EXPECT_TRUE(logged_prefix("clipboard: image 2400x2200 downscaled to "));
}

TEST_F(ClipboardX11, HostPngWithAlphaIsServedByteEqual) {
  QImage img(16, 8, QImage::Format_ARGB32);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) img.setPixel(x, y, qRgba(x * 16, y * 32, 100, x * 16 + 15));
  std::vector<uint8_t> png;
  ASSERT_TRUE(encode_png(img, &png));
  ASSERT_NE(tesk_clip_offer(host, TESK_CLIP_PNG, png.data(), png.size()), 0u);
  const QByteArray expected(reinterpret_cast<const char *>(png.data()), static_cast<qsizetype>(png.size()));
  QByteArray pasted;
  ASSERT_TRUE(pump_until([&] {
    pasted = xclip({"-t", "image/png", "-o"});
    return pasted == expected;
  }));
  // Applications that take other formats get the picture too.
  const QByteArray targets = xclip({"-t", "TARGETS", "-o"});
  EXPECT_TRUE(targets.contains("image/bmp")) << targets.toStdString();
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(host_count(), 0u);
}

}  // namespace
