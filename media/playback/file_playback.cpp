// File playback: the window, the timerfd-paced loop and the statistics overlay.
#include "media/playback/file_playback.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QScreen>
#include <QSocketNotifier>
#include <QWindow>
#include <cstdio>

#include "media/playback/playback_plan.h"
#include "media/video/decoder.h"
#include "media/video/pipeline.h"
#include "system/log/client_log.h"
#include "system/text.h"

namespace {

// Client size in logical pixels used before the stream size is known; fit_window resizes once the
// decoder reports one.
constexpr int kInitialClientW = 1280;
constexpr int kInitialClientH = 800;
// 500000 us is half a second: step rewrites the statistics text at most twice a second, except the
// first time, which text_shown forces at once.
constexpr uint64_t kOverlayEveryUs = 500000;   // statistics text refresh
// A deferred present is retried on every wake, so while one waits the timer fires within 1 ms even
// when the next frame is far off (at 1 fps the wait would otherwise be up to 1000000 us).
constexpr uint64_t kPendingWakeUs = 1000;      // wake at least this often while a present waits
// snprintf truncates the statistics text to fit this buffer: at most 511 bytes plus the
// terminator.
constexpr size_t kOverlayTextMax = 512;
const char kCaption[] = "ZaviZuviru playback";

// Shows a modal box only when the application object is a QApplication, which message boxes need;
// with a QGuiApplication alone or no application the text goes to standard error. Returns 1 so
// callers can return it as the exit code.
int report_error(const std::string &text) {
  vlog("playback error: %s", log_clean(text).c_str());
  if (qobject_cast<QApplication *>(QCoreApplication::instance())) {
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(kCaption), QString::fromStdString(text), QMessageBox::Ok);
    // Plain text, so a path inside the message is not read as rich text.
    box.setTextFormat(Qt::PlainText);
    box.exec();
  } else {
    std::fprintf(stderr, "%s: %s\n", kCaption, text.c_str());
  }
  return 1;
}

// The playback window: pushes its size and state to the pipeline and redraws
// on the same thread (the main thread is the render thread here).
class PlaybackWindow : public QWindow {
 public:
  VideoPipeline *pipeline = nullptr;
  bool quit = false;
  QEventLoop *loop = nullptr;

  // Converts the logical size to device pixels (640x400 at ratio 2 gives 1280x800) and the
  // screen's DPI to a scale against 96 (144 dpi gives 1.5). Does nothing while no pipeline is
  // attached, that is before init and after shutdown.
  void push_state() {
    if (!pipeline) return;
    const qreal dpr = devicePixelRatio();
    pipeline->on_resize(static_cast<int>(width() * dpr), static_cast<int>(height() * dpr));
    pipeline->on_window_state(windowStates() & Qt::WindowMinimized, isExposed());
    if (QScreen *s = screen()) pipeline->on_dpi_scale(static_cast<float>(s->logicalDotsPerInch() / 96.0));
  }

 protected:
  void exposeEvent(QExposeEvent *) override {
    push_state();
    if (pipeline) pipeline->redraw();
  }
  void resizeEvent(QResizeEvent *) override {
    push_state();
    if (pipeline) pipeline->redraw();
  }
  void keyPressEvent(QKeyEvent *e) override {
    if (e->key() == Qt::Key_Escape) close();
  }
  // A close sets quit and ends the event loop so run_file_playback tears down; a close that
  // arrives before loop.exec is caught by the quit check there. Every event still reaches QWindow.
  bool event(QEvent *e) override {
    if (e->type() == QEvent::Close) {
      quit = true;
      if (loop) loop->quit();
    } else if (e->type() == QEvent::WindowStateChange) {
      push_state();
    }
    return QWindow::event(e);
  }
};

// Empty unless a test installs it; then every timer wait passes through it.
std::function<uint64_t(uint64_t)> g_wait_hook;

// Arms the timer once (it_interval stays zero): 1500000 us becomes 1 s and 500000000 ns. Each step
// arms it again.
void arm_timer(int fd, uint64_t wait_us) {
  if (g_wait_hook) wait_us = g_wait_hook(wait_us);
  if (wait_us == 0) wait_us = 1;  // a zero value would disarm it
  itimerspec its{};
  its.it_value.tv_sec = static_cast<time_t>(wait_us / 1000000);
  its.it_value.tv_nsec = static_cast<long>((wait_us % 1000000) * 1000);
  timerfd_settime(fd, 0, &its, nullptr);
}

// Sizes the client for the stream and centres the frame on the work area.
// Returns false when the frame margins were not known yet (the window manager
// has not framed the window), so the caller centres again once they are.
bool fit_window(PlaybackWindow &win, int sw, int sh) {
  // With no screen there is nothing to centre on; true keeps the caller from retrying.
  QScreen *screen = win.screen();
  if (!screen) return true;
  const QRect area = screen->availableGeometry();
  int w = 0, h = 0;
  fit_playback_size(sw, sh, area.width(), area.height(), &w, &h);
  const QMargins m = win.frameMargins();
  const qreal dpr = win.devicePixelRatio();
  // fit_playback_size's size is divided by the device pixel ratio for the logical client size:
  // 1920x1080 at ratio 2 gives 960x540.
  const int cw = static_cast<int>(w / dpr), ch = static_cast<int>(h / dpr);
  // The frame size, decorations included, is what gets centred: a 1000-wide frame on a 1920-wide
  // area starting at 0 goes to x = 460.
  const int fw = cw + m.left() + m.right(), fh = ch + m.top() + m.bottom();
  win.resize(cw, ch);
  win.setFramePosition(QPoint(area.x() + (area.width() - fw) / 2, area.y() + (area.height() - fh) / 2));
  // Null margins mean the window is not framed yet, so the position ignored the decorations.
  return !m.isNull();
}

}  // namespace

// frame is the cursor's next index, the unit the following step submits, not the one just shown.
std::string playback_overlay_text(const std::string &decoder, int w, int h, double decode_ms, double render_ms,
                                  int fps, int target_fps, int errors, int loops, size_t frame, size_t frames) {
  char buf[kOverlayTextMax];
  std::snprintf(buf, sizeof buf,
                "%s  %dx%d\nDecode %.2f ms   Render %.2f ms   %d fps (target %d)\nErrors %d   Loop %d   Frame "
                "%zu/%zu   [Esc] quit",
                decoder.c_str(), w, h, decode_ms, render_ms, fps, target_fps, errors, loops, frame, frames);
  return buf;
}

void set_playback_wait_for_tests(std::function<uint64_t(uint64_t)> hook) { g_wait_hook = std::move(hook); }

int run_file_playback(const std::string &path, int fps) {
  PlaybackPlan plan;
  std::string error;
  if (!plan_file_playback(path, fps, &plan, &error)) return report_error(error);
  vlog("playback: %s, %s, %zu bytes, %zu NALs, %zu access units (%zu key), %d fps", log_clean(path).c_str(),
       plan.codec == kCodecH264 ? "H.264" : "HEVC", plan.bytes.size(), plan.nal_count, plan.units.size(),
       plan.key_units, plan.fps);
  // A window needs a QGuiApplication; without one the set-up fails like a failed window creation.
  if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance())) return report_error("CreateWindow failed.");

  PlaybackWindow win;
  // Runs before create(), which makes the native window.
  VideoPipeline::prepare_window(&win);
  win.setTitle(QString::fromUtf8("ZaviZuviru playback - ") + QFile::decodeName(path.c_str()));
  win.resize(kInitialClientW, kInitialClientH);
  win.create();
  // A null handle means the native window was not made.
  if (!win.handle()) return report_error("CreateWindow failed.");
  VideoPipeline pipeline;
  win.pipeline = &pipeline;
  // The window's size, state and scale reach the pipeline before init.
  win.push_state();
  if (!pipeline.init(&win, plan.codec)) {
    // Detached first so events during destroy do not call into the pipeline that failed init.
    win.pipeline = nullptr;
    win.destroy();
    return report_error("Video pipeline init failed. See " + client_log_path() + ".");
  }
  win.show();

  // Non-blocking so the drain loop in step ends with an error once the expiry count is read,
  // instead of blocking.
  const int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (tfd < 0) {
    pipeline.shutdown();
    win.pipeline = nullptr;
    return report_error("Cannot create the playback timer.");
  }
  QEventLoop loop;
  win.loop = &loop;
  PlaybackPacer pacer;
  // next_us starts at now, so the first step is already due.
  pacer.start(plan.fps, vclock_us());
  PlaybackCursor cursor;
  bool fitted = false;
  bool centre_again = false;  // fitted before the frame margins were known
  uint64_t last_text = 0;
  bool text_shown = false;
  // The unit's 63-bit size field is narrowed to size_t for the pipeline.
  auto submit = [&](const AccessUnit &u) {
    return pipeline.submit_frame(plan.bytes.data() + u.offset, static_cast<size_t>(u.size), u.key);
  };
  // Runs on each timer expiry. Draining the expiry count stops the descriptor from staying
  // readable; returning without arming the timer after a close ends the steps.
  auto step = [&] {
    uint64_t drained;
    while (::read(tfd, &drained, sizeof drained) > 0) {
    }
    if (win.quit) return;
    if (pipeline.present_pending()) pipeline.present_deferred();
    uint64_t now = vclock_us();
    // Not due yet: sleep for the rest of the interval, capped at kPendingWakeUs while a present
    // waits.
    if (!pacer.due(now)) {
      uint64_t wait = pacer.next_us - now;
      if (pipeline.present_pending() && wait > kPendingWakeUs) wait = kPendingWakeUs;
      arm_timer(tfd, wait);
      return;
    }
    pacer.advance(now);
    cursor.step(plan.units, submit);
    // Fits once, when the decoder first reports a width; if the margins were unknown, a later step
    // centres again once they appear.
    if (!fitted && pipeline.stream_width() > 0) {
      fitted = true;
      centre_again = !fit_window(win, pipeline.stream_width(), pipeline.stream_height());
    } else if (centre_again && !win.frameMargins().isNull()) {
      centre_again = false;
      fit_window(win, pipeline.stream_width(), pipeline.stream_height());
    }
    now = vclock_us();
    if (!text_shown || now - last_text >= kOverlayEveryUs) {
      text_shown = true;
      last_text = now;
      const VideoStats st = pipeline.stats();
      pipeline.set_overlay_text(to_wide(playback_overlay_text(
          to_utf8(video_decoder_description()), pipeline.stream_width(), pipeline.stream_height(), st.decode_ms,
          st.render_ms, st.fps, plan.fps, st.errors, cursor.loops, cursor.next, plan.units.size())));
    }
    now = vclock_us();
    // When the step itself overran the interval the next frame is already due, so the timer fires
    // after 1 us.
    uint64_t wait = pacer.due(now) ? 1 : pacer.next_us - now;
    if (pipeline.present_pending() && wait > kPendingWakeUs) wait = kPendingWakeUs;
    arm_timer(tfd, wait);
  };
  QSocketNotifier notifier(tfd, QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, step);
  // The first expiry starts the loop.
  arm_timer(tfd, 1);
  if (!win.quit) loop.exec();

  // The notifier stops watching before its descriptor is closed.
  notifier.setEnabled(false);
  ::close(tfd);
  const VideoStats st = pipeline.stats();
  vlog("playback finished: %d loops, %d submit failures, last decode %.2f ms render %.2f ms", cursor.loops,
       cursor.submit_failures, st.decode_ms, st.render_ms);
  // The pipeline goes down before the window is detached and destroyed.
  pipeline.shutdown();
  win.pipeline = nullptr;
  win.loop = nullptr;
  win.destroy();
  return 0;
}
