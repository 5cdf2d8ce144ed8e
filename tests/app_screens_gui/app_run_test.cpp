// app_run against the test host on a display of two side-by-side monitors with
// a window manager: the host's picture in the window, fullscreen on the
// window's monitor and back, an added screen on the other monitor, the host
// ending a session, menus worked with xdotool, and how app_run returns.
// app_run owns the main thread; a driver thread acts as the user (xdotool,
// the window manager's close request) and looks at the windows through calls
// queued to the main thread.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QWindow>

#include <tesk.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/client/client_role.h"
#include "app/config/settings.h"
#include "app/connection/connection.h"
#include "e2e/child_process.h"
#include "media_gui/gui_app.h"
#include "support/fixtures/fixture_media.h"
#include "support/temp_home.h"

// Last: Xlib's macros (Bool, Status, None) would break the Qt headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// Under AddressSanitizer freed memory is scribbled over, so that a use of a
// destroyed window crashes even inside the uninstrumented Qt libraries.
extern "C" const char *__asan_default_options() { return "max_free_fill_size=4096:free_fill_byte=190"; }

namespace {

using namespace std::chrono_literals;
using zz_test::ChildProcess;
using zz_test::line_fields;

// The display the wrapper gives this program: two monitors of 960 x 600.
const QRect kLeft(0, 0, 960, 600);
const QRect kRight(960, 0, 960, 600);

std::string run_text(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string key_hex(const uint8_t *k) {
  std::string s(65, '\0');
  tesk_hex_encode(s.data(), k, 32);
  s.resize(64);
  return s;
}

// Runs f on the main thread (inside app_run's loop, a menu's or a message
// box's) and waits for it.
void on_ui(const std::function<void()> &f) {
  QMetaObject::invokeMethod(qApp, f, Qt::BlockingQueuedConnection);
}

template <class T>
T ui_value(const std::function<T()> &f) {
  T v{};
  on_ui([&] { v = f(); });
  return v;
}

// Main thread: the screen windows' host screens, main screen first.
std::vector<HostScreen *> sessions() {
  std::vector<HostScreen *> out;
  for (QWindow *w : QGuiApplication::topLevelWindows())
    if (auto *sw = dynamic_cast<ScreenWindow *>(w))
      if (auto *s = dynamic_cast<HostScreen *>(sw->events()); s && sw->isVisible()) out.push_back(s);
  std::sort(out.begin(), out.end(), [](HostScreen *a, HostScreen *b) { return a->screen < b->screen; });
  return out;
}

HostScreen *screen_session(int screen) {
  for (HostScreen *s : sessions())
    if (s->screen == screen) return s;
  return nullptr;
}

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Main-thread condition polled from the driver.
bool wait_ui(const std::function<bool()> &done, std::chrono::milliseconds limit) {
  return wait_until([&] { return ui_value<bool>(done); }, limit);
}

std::string window_title(int screen) {
  return ui_value<std::string>([&] {
    HostScreen *s = screen_session(screen);
    return s && s->window ? s->window->title().toStdString() : std::string();
  });
}

// What a screenshot of a screen window shows where the host's picture marks
// its frame and screen number.
struct Probe {
  bool pattern = false;  // every mark clearly black or white, the picture between them neither
  uint32_t frame = 0;
  int screen = -1;
};

Probe probe_picture(int screen) {
  struct Where {
    WId id = 0;
    VideoRect content;
    int stream_w = 0, stream_h = 0;
    ButtonRect button;
  };
  Where at = ui_value<Where>([&] {
    Where w;
    HostScreen *s = screen_session(screen);
    if (!s || !s->window) return w;
    w.id = s->window->winId();
    w.content = s->pipeline.content_rect();
    w.stream_w = s->pipeline.stream_width();
    w.stream_h = s->pipeline.stream_height();
    w.button = s->button.rect();
    return w;
  });
  Probe p;
  if (!at.id || at.stream_w < zz_fixture::kMinPictureWidth || at.content.width() <= 0) return p;
  Display *d = XOpenDisplay(nullptr);
  if (!d) return p;
  XWindowAttributes a{};
  XGetWindowAttributes(d, static_cast<Window>(at.id), &a);
  XImage *img = XGetImage(d, static_cast<Window>(at.id), 0, 0, static_cast<unsigned>(a.width),
                          static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (img) {
    const double scale = double(at.content.width()) / at.stream_w;
    // -1 outside the window and under the floating button, which covers a mark or two.
    auto luma = [&](double px, double py) {
      const int x = at.content.left + int(px * scale), y = at.content.top + int(py * scale);
      if (x < 0 || y < 0 || x >= a.width || y >= a.height) return -1;
      if (x >= at.button.left && x < at.button.right && y >= at.button.top && y < at.button.bottom) return -1;
      const unsigned long v = XGetPixel(img, x, y);
      return int((299 * ((v >> 16) & 255) + 587 * ((v >> 8) & 255) + 114 * (v & 255)) / 1000);
    };
    const int per_row = at.stream_w / zz_fixture::kMarkBlock;
    bool clear = true;
    uint32_t frame = 0;
    int scr = 0;
    for (int bit = 0; bit < zz_fixture::kMarkBits; ++bit) {
      const double cx = (bit % per_row) * zz_fixture::kMarkBlock + zz_fixture::kMarkBlock / 2.0;
      const double cy = (bit / per_row) * zz_fixture::kMarkBlock + zz_fixture::kMarkBlock / 2.0;
      const int y = luma(cx, cy);
      if (y > 190) {
        if (bit < 32) frame |= 1u << bit;
        else scr |= 1 << (bit - 32);
      } else if (y >= 60) {
        clear = false;
      }
    }
    // Below the marks the picture is a grey gradient: never black, never white.
    // Its darkest grey (video level 32) reads about 19, a black mark 0.
    int between = 0, samples = 0;
    for (int i = 1; i < 16; ++i, ++samples) {
      const int y = luma(at.stream_w * i / 16.0, at.stream_h * 0.6);
      if (y > 8 && y < 230) ++between;
    }
    p.pattern = clear && between == samples;
    p.frame = frame;
    p.screen = scr;
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return p;
}

// The window manager is asked to close the window, as its close box does.
void wm_close(WId id) {
  Display *d = XOpenDisplay(nullptr);
  if (!d) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = static_cast<Window>(id);
  e.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = CurrentTime;
  e.xclient.data.l[1] = 2;  // a pager or a task bar: the user's own request
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d);
  XCloseDisplay(d);
}

WId window_id(int screen) {
  return ui_value<WId>([&] {
    HostScreen *s = screen_session(screen);
    return s && s->window ? s->window->winId() : WId(0);
  });
}

// A key chord typed into the screen window with the keyboard (XTEST).
void press_keys(int screen, const std::string &keys) {
  const WId id = window_id(screen);
  run_text("xdotool windowactivate --sync " + std::to_string(id) + " >/dev/null 2>&1; xdotool key " + keys);
}

void click_at(QPoint p) {
  run_text("xdotool mousemove --sync " + std::to_string(p.x()) + " " + std::to_string(p.y()) + " click 1");
}

// The open popup menu's item of that text ("&" marks, the shortcut and a
// bracketed detail such as " (960 × 600)" ignored), in global
// coordinates; an empty point while no such item is shown.
std::optional<QPoint> menu_item(const QString &text) {
  return ui_value<std::optional<QPoint>>([&]() -> std::optional<QPoint> {
    auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    if (!menu || !menu->isVisible()) return std::nullopt;
    for (QAction *a : menu->actions()) {
      QString t = a->text();
      t.remove('&');
      t = t.section('\t', 0, 0);
      if ((t == text || t.startsWith(text + " (")) && a->isEnabled()) return menu->mapToGlobal(menu->actionGeometry(a).center());
    }
    return std::nullopt;
  });
}

// Clicks through open menus: each step waits for its item and clicks it
// (a submenu opens on the click, an item runs its command).
::testing::AssertionResult choose(const std::vector<QString> &path) {
  for (const QString &step : path) {
    std::optional<QPoint> at;
    if (!wait_until([&] { return (at = menu_item(step)).has_value(); }, 10s))
      return ::testing::AssertionFailure() << "no menu item \"" << step.toStdString() << "\"";
    click_at(*at);
  }
  return ::testing::AssertionSuccess();
}

// Opens the floating button's menu with a click on the button.
void click_button(int screen) {
  QPoint at = ui_value<QPoint>([&] {
    HostScreen *s = screen_session(screen);
    if (!s || !s->window) return QPoint();
    return s->window->mapToGlobal(
        QPoint((s->button.rect().left + s->button.rect().right) / 2, (s->button.rect().top + s->button.rect().bottom) / 2));
  });
  click_at(at);
}

class AppRunX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    QApplication::setQuitOnLastWindowClosed(false);
    ASSERT_EQ(tesk_keypair_generate(&id_), 0);
  }
  void TearDown() override {
    zz_test::keep_gl_driver_loaded();
    if (HasFailure()) {  // what the viewer and the host saw, for the failure's reader
      if (host_) {
        host_->wait_line("\n", 200);  // reads what the host printed since
        for (const std::string &l : host_->lines()) std::printf("host| %s\n", l.c_str());
      }
      std::printf("client.log|\n%s\n", zz_test::read_all(home_.state_dir() + "/client.log").c_str());
    }
  }

  // The test host, trusting this viewer unless told otherwise.
  void start_host(std::vector<std::string> extra, bool authorize = true) {
    std::vector<std::string> argv{ZZ_TEST_HOST, "--bind", "127.0.0.1", "--port", "0", "--max-seconds", "90"};
    if (authorize) argv.insert(argv.end(), {"--authorize", key_hex(id_.public_key)});
    argv.insert(argv.end(), extra.begin(), extra.end());
    host_ = std::make_unique<ChildProcess>(argv);
    std::string line;
    ASSERT_TRUE(host_->wait_line("host", 15000, &line));
    auto f = line_fields(line);
    options_.link.identity = id_;
    options_.link.own_name = "screen test";
    ASSERT_EQ(tesk_hex_decode(options_.link.host_key, 32, f["key"].c_str()), 0);
    Candidate c;
    ASSERT_EQ(tesk_addr_parse(&c.endpoint, ("127.0.0.1:" + f["port"]).c_str(), 0), 0);
    c.cls = 1;
    options_.link.candidates.push_back(c);
    options_.link.relay_allowed = false;
    options_.net.audio = false;
    options_.display_name = u"Test host";
    options_.prefs = app_load_settings().prefs;
  }

  // The host's next line of that word whose field has that value.
  bool host_line(const std::string &word, const std::string &field, const std::string &value, std::string *line,
                 bool equal = true) {
    while (host_->wait_line(word, 20000, line))
      if ((line_fields(*line)[field] == value) == equal) return true;
    return false;
  }

  // Runs app_run here with the driver on a thread of its own; the driver
  // must end the connection. Returns app_run's value.
  bool run(const std::function<void()> &driver) {
    std::atomic<bool> driver_done{false};
    std::thread t([&] {
      driver();
      // A driver stopped by a failed check has not closed the main window:
      // close it, or app_run waits for ever and the failure shows as a hang.
      if (HasFailure() && !returned_) on_ui([this] { close_everything(); });
      driver_done = true;
    });
    start_us_ = tesk_now_us();
    const bool failed = app_run(options_, &result_);
    returned_ = true;
    // The driver may still queue calls here: keep answering them.
    while (!driver_done) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    t.join();
    return failed;
  }

  // Main thread: closes an open menu or message box, then the main window,
  // as the user would; does nothing once app_run has returned.
  void close_everything() {
    if (returned_) return;
    if (QWidget *popup = QApplication::activePopupWidget()) popup->close();
    if (QWidget *modal = QApplication::activeModalWidget()) modal->close();
    // Queued, so a menu's or message box's own loop has ended first; dropped
    // should the window go before. Posted to the application: the window
    // hands its events to the screen, which would not run the call.
    if (HostScreen *s = screen_session(0)) {
      QPointer<QWindow> w = s->window;
      QMetaObject::invokeMethod(qApp, [w] { if (w) w->close(); }, Qt::QueuedConnection);
    }
  }

  zz_test::TempHome home_;
  tesk_keypair id_{};
  std::unique_ptr<ChildProcess> host_;
  AppWindowOptions options_;
  AppRunResult result_;
  uint64_t start_us_ = 0;
  std::atomic<bool> returned_{false};  // app_run has come back
};

// Explicit 640 x 360 fits the 80 % box of a 960 x 600 monitor: the client area is the picture.
StreamSettings explicit_640x360() {
  StreamSettings s;
  s.mode = 2;
  s.width = 640;
  s.height = 360;
  return s;
}

TEST_F(AppRunX11, ShowsTheHostsPictureAndFullscreenTogglesOnTheWindowsMonitor) {
  start_host({"--width", "640", "--height", "360"});
  options_.stream = explicit_640x360();
  // The main window opens on the monitor under the mouse cursor: the right one.
  run_text("xdotool mousemove --sync 1400 300");
  bool failed = run([&] {
    // The figure: app_run to the first picture on the screen, polled from here.
    HostScreen *main = nullptr;
    ASSERT_TRUE(wait_ui([&] { return (main = screen_session(0)) != nullptr; }, 30s));
    VideoPipeline::TestSeams &seams = main->pipeline.test_seams();
    int presents_before = seams.presents.load();
    uint64_t shown_us = 0;
    wait_until(
        [&] {
          if (main->pipeline.stream_width() == 0) {
            presents_before = seams.presents.load();
            return false;
          }
          if (seams.presents.load() <= presents_before) return false;
          shown_us = tesk_now_us();
          return true;
        },
        40s);
    ASSERT_NE(shown_us, 0u) << "no picture was presented";
    std::string au;
    ASSERT_TRUE(host_->wait_line("au", 10000, &au));
    const int64_t host_ms = (int64_t(zz_test::field_u64(line_fields(au), "us")) - int64_t(start_us_)) / 1000;
    std::printf("window start to first frame ms: %lld (host first send at +%lld ms)\n",
                static_cast<long long>((shown_us - start_us_) / 1000), static_cast<long long>(host_ms));

    EXPECT_TRUE(wait_ui([] { return screen_session(0)->window->screen()->geometry() == kRight; }, 10s))
        << "the main window is not on the monitor under the mouse cursor";
    Probe p;
    EXPECT_TRUE(wait_until([&] { return (p = probe_picture(0)).pattern; }, 10s)) << "no test pattern in the window";
    EXPECT_EQ(p.screen, 0);
    const QRect windowed = ui_value<QRect>([] { return screen_session(0)->window->frameGeometry(); });

    press_keys(0, "ctrl+alt+shift+f");
    EXPECT_TRUE(wait_ui(
        [] {
          HostScreen *s = screen_session(0);
          return s->fullscreen() && s->window->geometry() == kRight && s->window->frameGeometry() == kRight;
        },
        10s))
        << "not fullscreen on the right monitor";
    EXPECT_TRUE(wait_until([&] { return (p = probe_picture(0)).pattern && p.screen == 0; }, 10s))
        << "no test pattern in the fullscreen window";

    press_keys(0, "ctrl+alt+shift+f");
    EXPECT_TRUE(wait_ui(
        [&] {
          HostScreen *s = screen_session(0);
          return !s->fullscreen() && s->window->frameGeometry() == windowed;
        },
        10s))
        << "the window did not come back to " << windowed.x() << "," << windowed.y() << " " << windowed.width()
        << "x" << windowed.height();

    wm_close(window_id(0));
  });
  EXPECT_FALSE(failed);
  EXPECT_FALSE(result_.failed);
  EXPECT_FALSE(result_.disconnected);
  EXPECT_TRUE(result_.message.empty());
}

TEST_F(AppRunX11, AddScreenFromTheButtonMenuOpensTheSecondHostScreenOnTheOtherMonitor) {
  start_host({"--width", "640", "--height", "360", "--screens", "2"});
  options_.stream = explicit_640x360();
  run_text("xdotool mousemove --sync 400 300");
  QRect added_rect;
  bool failed = run([&] {
    ASSERT_TRUE(wait_ui([] { HostScreen *s = screen_session(0); return s && s->stream_seen; }, 40s));
    click_button(0);
    ASSERT_TRUE(choose({"Screens", "Add screen"}));
    ASSERT_TRUE(wait_ui([] { HostScreen *s = screen_session(1); return s && s->stream_seen; }, 40s))
        << "the second screen did not stream";
    std::string line;
    EXPECT_TRUE(host_line("hello", "screen", "1", &line));
    EXPECT_EQ(line_fields(line)["status"], "0");
    EXPECT_TRUE(wait_ui([] { return screen_session(0)->window->screen()->geometry() == kLeft; }, 10s));
    EXPECT_TRUE(wait_ui([] { return screen_session(1)->window->screen()->geometry() == kRight; }, 10s))
        << "the added screen is not on the monitor without the main window";
    EXPECT_NE(window_title(1).find("\u2014 Screen 2"), std::string::npos) << window_title(1);
    Probe p;
    EXPECT_TRUE(wait_until([&] { return (p = probe_picture(1)).pattern; }, 10s)) << "no test pattern";
    EXPECT_EQ(p.screen, 1) << "the added window shows another host screen";
    added_rect = ui_value<QRect>([] { return screen_session(1)->window->geometry(); });

    // Disconnect from the button menu ends the connection, added screen first.
    click_button(0);
    EXPECT_TRUE(choose({"Disconnect"}));
  });
  EXPECT_FALSE(failed);
  EXPECT_TRUE(result_.disconnected);
  EXPECT_FALSE(result_.failed);
  ScreenPlacement placed = app_load_screen(1);
  EXPECT_TRUE(placed.has_window);
  EXPECT_EQ(placed.monitor, u"M2");
  EXPECT_EQ(QRect(QPoint(placed.window.left, placed.window.top), QPoint(placed.window.right - 1, placed.window.bottom - 1)),
            added_rect);
  EXPECT_FALSE(placed.fullscreen);
}

// The open message box's text once one is shown (then closed with OK), or "".
std::string take_message_box(std::chrono::milliseconds limit) {
  std::string text;
  wait_until(
      [&] {
        on_ui([&] {
          if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            text = box->text().toStdString();
            box->accept();
          }
        });
        return !text.empty();
      },
      limit);
  return text;
}

TEST_F(AppRunX11, AFatalTextOnAnAddedScreenClosesOnlyThatScreen) {
  start_host({"--width", "640", "--height", "360", "--screens", "2", "--reject-screen", "1"});
  options_.stream = explicit_640x360();
  options_.return_to_dialog = true;  // a refusal of an added screen is still shown, and ends only it
  run_text("xdotool mousemove --sync 400 300");
  bool failed = run([&] {
    ASSERT_TRUE(wait_ui([] { HostScreen *s = screen_session(0); return s && s->stream_seen; }, 40s));
    click_button(0);
    ASSERT_TRUE(choose({"Screens", "Add screen"}));
    EXPECT_EQ(take_message_box(40s), "Screen 2: The host rejected this PC. Remove it from the list and add it again.");
    EXPECT_TRUE(wait_ui([] { return screen_session(1) == nullptr && sessions().size() == 1; }, 10s))
        << "the added screen is still open";
    // The main screen streams on: its picture's frame number moves.
    Probe first, later;
    EXPECT_TRUE(wait_until([&] { return (first = probe_picture(0)).pattern; }, 10s));
    EXPECT_TRUE(wait_until([&] { return (later = probe_picture(0)).pattern && later.frame > first.frame; }, 10s));
    EXPECT_EQ(window_title(0).find("Screen"), std::string::npos) << window_title(0);
    press_keys(0, "ctrl+alt+shift+q");
  });
  EXPECT_FALSE(failed);
  EXPECT_FALSE(result_.failed) << "an added screen's refusal ended the connection as a refusal";
  EXPECT_TRUE(result_.message.empty());
}

// Main thread: screen windows that still exist, shown or not.
int screen_windows() {
  int n = 0;
  for (QWindow *w : QGuiApplication::topLevelWindows())
    if (dynamic_cast<ScreenWindow *>(w)) ++n;
  return n;
}

TEST_F(AppRunX11, TheConnectionEndingBehindAnAddedScreensMessageBoxLeavesNothingToClose) {
  start_host({"--width", "640", "--height", "360", "--screens", "2", "--reject-screen", "1"});
  options_.stream = explicit_640x360();
  options_.return_to_dialog = true;
  run_text("xdotool mousemove --sync 400 300");
  bool failed = run([&] {
    ASSERT_TRUE(wait_ui([] { HostScreen *s = screen_session(0); return s && s->stream_seen; }, 40s));
    click_button(0);
    ASSERT_TRUE(choose({"Screens", "Add screen"}));
    ASSERT_TRUE(wait_ui([] { return qobject_cast<QMessageBox *>(QApplication::activeModalWidget()) != nullptr; }, 40s));
    // While the box is up the host refuses the main screen too: the
    // connection ends quietly and every screen window goes.
    host_->write_line("reject 0");
    host_->write_line("end 0");
    EXPECT_TRUE(wait_ui([] { return screen_windows() == 1 && screen_session(0) == nullptr; }, 40s))
        << "the connection did not end behind the box";
    EXPECT_EQ(take_message_box(1s), "Screen 2: The host rejected this PC. Remove it from the list and add it again.");
  });
  EXPECT_FALSE(failed);
  EXPECT_TRUE(result_.failed);
  EXPECT_EQ(result_.message, u"The host rejected this PC. Remove it from the list and add it again.");
}

TEST_F(AppRunX11, MenuChoicesReachTheHostAndANewResolutionRestartsTheStream) {
  start_host({"--width", "640", "--height", "360", "--size-from-hello"});
  options_.stream = explicit_640x360();
  run_text("xdotool mousemove --sync 400 300");
  bool failed = run([&] {
    std::string line;
    ASSERT_TRUE(host_->wait_line("stream_start", 40000, &line));
    EXPECT_EQ(line_fields(line)["width"], "640");
    ASSERT_TRUE(wait_ui([] { HostScreen *s = screen_session(0); return s && s->stream_seen; }, 40s));

    // The stream popup at the mouse cursor: "Match this PC" asks for the monitor's size.
    press_keys(0, "ctrl+alt+shift+r");
    ASSERT_TRUE(choose({"Resolution", "Match this PC"}));
    // (A HELLO sent again before its answer arrived restarts the old size once more.)
    ASSERT_TRUE(host_line("stream_start", "width", "960", &line)) << "the stream did not restart at the new size";
    EXPECT_EQ(line_fields(line)["height"], "600");
    EXPECT_TRUE(wait_until([] { return window_title(0).find("960x600 @ ") != std::string::npos; }, 20s))
        << window_title(0);
    EXPECT_TRUE(wait_until([] { return probe_picture(0).pattern; }, 10s)) << "no test pattern at the new size";
    EXPECT_EQ(app_load_settings().stream.mode, 0) << "the choice was not stored";

    // A bitrate from the button menu goes to the host.
    click_button(0);
    ASSERT_TRUE(choose({"Bitrate", "20 Mbps"}));
    EXPECT_TRUE(host_->wait_line("bitrate_request", 10000, &line));
    EXPECT_EQ(line_fields(line)["kbps"], "20000");

    // An open menu takes the keyboard: a mnemonic opens its submenu, Esc
    // closes both, and none of these keys reaches the host.
    const size_t lines_before = host_->lines().size();
    click_button(0);
    ASSERT_TRUE(wait_until([] { return menu_item("Bitrate").has_value(); }, 10s));
    run_text("xdotool key b");
    EXPECT_TRUE(wait_until([] { return menu_item("20 Mbps").has_value(); }, 10s)) << "the menu did not take the key";
    run_text("xdotool key Escape");
    run_text("xdotool key Escape");
    EXPECT_TRUE(wait_ui([] { return QApplication::activePopupWidget() == nullptr; }, 10s)) << "Esc left a menu open";
    host_->wait_line("never", 500);  // reads what the host has printed meanwhile
    for (size_t i = lines_before; i < host_->lines().size(); ++i) {
      const std::string &l = host_->lines()[i];
      if (l.rfind("input ", 0) == 0) {
        EXPECT_NE(line_fields(l)["kind"], std::to_string(TESK_INPUT_KEY)) << "a menu key reached the host: " << l;
      }
    }

    press_keys(0, "ctrl+alt+shift+q");
  });
  EXPECT_FALSE(failed);
  EXPECT_FALSE(result_.disconnected);
  EXPECT_EQ(app_load_settings().prefs.bitrate_kbps, 20000);
}

TEST_F(AppRunX11, AHostEndingTheSessionIsShownAndTheStreamComesBack) {
  start_host({"--width", "640", "--height", "360"});
  options_.stream = explicit_640x360();
  bool failed = run([&] {
    std::string line;
    ASSERT_TRUE(host_->wait_line("stream_start", 40000, &line));
    const std::string first_session = line_fields(line)["session"];
    ASSERT_TRUE(wait_ui([] { HostScreen *s = screen_session(0); return s && s->stream_seen; }, 40s));
    // The host falls silent right after its end has gone out (one write, so
    // both commands are taken before it reads the network again): nothing
    // answers the viewer's new session, and the status stays however slow the
    // machine is. (Stopped by a signal, the host could answer first.)
    host_->write_line("end 0\nsilent 600000");
    ASSERT_TRUE(host_->wait_line("session_end", 20000, &line));
    // The viewer renews its link session after it has set the status and
    // posted it to the window: once that line is in client.log, a call queued
    // to the main thread runs after the window has had the news.
    const std::string ended = "The host ended the session. Waiting for it\u2026";
    const std::string log = home_.state_dir() + "/client.log";
    EXPECT_TRUE(wait_until(
        [&] {
          const std::string text = zz_test::read_all(log);
          const size_t at = text.find("status: " + ended);
          return at != std::string::npos && text.find(" renewed", at) != std::string::npos;
        },
        20s))
        << "the viewer did not take the end";
    const std::string shown = window_title(0);
    EXPECT_NE(shown.find(ended), std::string::npos) << "the title once the window had the news: " << shown;
    host_->write_line("silent 0");
    EXPECT_TRUE(host_line("stream_start", "session", first_session, &line, /*equal=*/false))
        << "the viewer did not ask again on a new session";
    EXPECT_TRUE(wait_until([] { return window_title(0).find("640x360 @ ") != std::string::npos; }, 20s))
        << window_title(0);
    // Nor did another status take its place while the host was still: the
    // next one is the new session's.
    const std::string text = zz_test::read_all(log);
    const size_t at = text.find("status: " + ended);
    const size_t next = at == std::string::npos ? at : text.find("status: ", at + 1);
    EXPECT_TRUE(next != std::string::npos && text.compare(next, 19, "status: Connected (") == 0)
        << text.substr(at == std::string::npos ? 0 : at);
    wm_close(window_id(0));
  });
  EXPECT_FALSE(failed);
  EXPECT_FALSE(result_.failed);
}

TEST_F(AppRunX11, AHostThatRefusesThisPcEndsQuietlyWithTheRefusalForTheDialog) {
  start_host({"--width", "640", "--height", "360"}, /*authorize=*/false);
  options_.stream = explicit_640x360();
  options_.return_to_dialog = true;
  std::atomic<bool> box_seen{false};
  bool failed = run([&] {
    // Ends by itself; a message box on the way would hold it up, so one is closed and noted.
    wait_until(
        [&] {
          on_ui([&] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
              box_seen = true;
              box->accept();
            }
          });
          return returned_.load();
        },
        40s);
  });
  EXPECT_FALSE(failed);
  EXPECT_FALSE(box_seen);
  EXPECT_TRUE(result_.failed);
  EXPECT_EQ(result_.message, u"This PC isn't paired with the host any more. Remove it from the list and add it again.");
  EXPECT_FALSE(result_.disconnected);
}

// A screen window's client rectangle, read on the main thread.
QRect client_rect(int screen) {
  return ui_value<QRect>([&] {
    HostScreen *s = screen_session(screen);
    return s && s->window ? s->window->geometry() : QRect();
  });
}

QRect stored_rect(int screen) {
  const ScreenPlacement p = app_load_screen(screen);
  if (!p.has_window) return QRect();
  return QRect(QPoint(p.window.left, p.window.top), QPoint(p.window.right - 1, p.window.bottom - 1));
}

TEST_F(AppRunX11, AnAddedScreenReopensAtExactlyItsStoredRectangleEveryTime) {
  start_host({"--width", "640", "--height", "360", "--screens", "2"});
  options_.stream = explicit_640x360();
  run_text("xdotool mousemove --sync 400 300");
  bool failed = run([&] {
    ASSERT_TRUE(wait_ui([] { HostScreen *s = screen_session(0); return s && s->stream_seen; }, 40s));
    QRect first_stored;
    for (int open = 0; open < 4; ++open) {  // opened once, then reopened three times
      SCOPED_TRACE("opening " + std::to_string(open));
      click_button(0);
      ASSERT_TRUE(choose({"Screens", "Add screen"}));
      ASSERT_TRUE(wait_ui([] { HostScreen *s = screen_session(1); return s && s->stream_seen && s->window->isExposed(); },
                          40s));
      if (open > 0) {
        QRect shown;
        EXPECT_TRUE(wait_until([&] { return (shown = client_rect(1)) == first_stored; }, 10s))
            << "reopened at " << shown.x() << "," << shown.y() << " " << shown.width() << "x" << shown.height()
            << ", stored " << first_stored.x() << "," << first_stored.y() << " " << first_stored.width() << "x"
            << first_stored.height();
      }
      wm_close(window_id(1));
      ASSERT_TRUE(wait_ui([] { return screen_session(1) == nullptr; }, 10s));
      const QRect stored = stored_rect(1);
      ASSERT_FALSE(stored.isEmpty());
      if (open == 0) first_stored = stored;
      EXPECT_EQ(stored, first_stored) << "the stored rectangle drifted";
    }
    wm_close(window_id(0));
  });
  EXPECT_FALSE(failed);
  EXPECT_FALSE(result_.failed);
}

TEST_F(AppRunX11, AWindowTheUserMovedOrSizedBeforeTheStreamKeepsItsRectangle) {
  // A 4:3 picture asked for at 640 x 360: the window the stream meets is 16:9.
  struct Case {
    const char *what;
    const char *xdotool;  // acts on the window; empty: the user leaves it alone
  } cases[] = {
      {"untouched", ""},
      {"moved", "windowmove"},
      {"sized", "windowsize"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    start_host({"--width", "480", "--height", "360"});
    options_.stream = explicit_640x360();
    run_text("xdotool mousemove --sync 400 300");
    // The host answers only once the user has acted.
    ASSERT_TRUE(host_->signal(SIGSTOP));
    bool failed = run([&] {
      ASSERT_TRUE(wait_ui([] { HostScreen *s = screen_session(0); return s && s->window->isExposed(); }, 30s));
      const QRect opened = client_rect(0);
      QRect left_by_user = opened;
      if (*c.xdotool) {
        const std::string id = std::to_string(window_id(0));
        const bool moving = std::string(c.xdotool) == "windowmove";
        run_text(std::string("xdotool ") + c.xdotool + " " + id + (moving ? " 100 80" : " 520 420"));
        // Waited for by what the user changed, so no other change of the
        // window stands in for it.
        EXPECT_TRUE(wait_until(
            [&] {
              left_by_user = client_rect(0);
              return moving ? left_by_user.topLeft() != opened.topLeft() && left_by_user.size() == opened.size()
                            : left_by_user.size() == QSize(520, 420);
            },
            10s))
            << "the window did not change";
      }
      ASSERT_TRUE(host_->signal(SIGCONT));
      ASSERT_TRUE(wait_ui([] { return screen_session(0)->stream_seen; }, 40s));
      if (*c.xdotool) {
        EXPECT_TRUE(ui_value<bool>([] { return screen_session(0)->window->user_sized(); }));
        EXPECT_EQ(client_rect(0), left_by_user);
      } else {
        QRect fitted;
        EXPECT_TRUE(wait_until([&] { return (fitted = client_rect(0)).size() == QSize(480, 360); }, 10s))
            << "not fitted to the stream: " << fitted.width() << "x" << fitted.height();
      }
      wm_close(window_id(0));
    });
    host_->stop();
    EXPECT_FALSE(failed);
    EXPECT_FALSE(result_.failed);
  }
}

TEST_F(AppRunX11, LeavingAFullscreenStartGivesTheDefaultRectangleForTheStreamsSize) {
  // Asked for 640 x 360; the host's picture is 480 x 360.
  start_host({"--width", "480", "--height", "360"});
  options_.stream = explicit_640x360();
  options_.fullscreen = true;
  run_text("xdotool mousemove --sync 400 300");
  bool failed = run([&] {
    ASSERT_TRUE(wait_ui(
        [] {
          HostScreen *s = screen_session(0);
          return s && s->stream_seen && s->fullscreen() && s->window->geometry() == kLeft;
        },
        40s));
    press_keys(0, "ctrl+alt+shift+f");
    QRect back;
    EXPECT_TRUE(wait_until(
        [&] {
          back = client_rect(0);
          return !ui_value<bool>([] { return screen_session(0)->fullscreen(); }) && back.size() == QSize(480, 360);
        },
        10s))
        << "left fullscreen to " << back.width() << "x" << back.height();
    EXPECT_TRUE(kLeft.contains(back));
    wm_close(window_id(0));
  });
  EXPECT_FALSE(failed);
  EXPECT_FALSE(result_.failed);
}

TEST_F(AppRunX11, PreferencesChangedInTheFileDuringTheConnectionAreApplied) {
  start_host({"--width", "640", "--height", "360"});
  options_.stream = explicit_640x360();
  run_text("xdotool mousemove --sync 400 300");
  bool failed = run([&] {
    ASSERT_TRUE(wait_ui([] { HostScreen *s = screen_session(0); return s && s->stream_seen && s->button.shown(); }, 40s));
    // Another part of the process saves the preferences and tells the windows,
    // as the background driver does.
    on_ui([] {
      AppPrefs p = app_load_settings().prefs;
      p.button_visible = false;
      p.bitrate_kbps = 20000;
      app_save_prefs(p);
      client_role_post_prefs_changed();
    });
    std::string line;
    EXPECT_TRUE(host_->wait_line("bitrate_request", 20000, &line)) << "the host was asked for no new bitrate";
    EXPECT_EQ(line_fields(line)["kbps"], "20000");
    EXPECT_TRUE(wait_ui([] { return !screen_session(0)->button.shown(); }, 10s)) << "the button is still shown";
    EXPECT_EQ(ui_value<uint32_t>([] { return screen_session(0)->app->bitrate_kbps; }), 20000u);
    wm_close(window_id(0));
  });
  EXPECT_FALSE(failed);
}

// What another X client gets when it asks for the keyboard now: AlreadyGrabbed
// while a window of this program holds it.
int keyboard_grab_status() {
  Display *d = XOpenDisplay(nullptr);
  if (!d) return -1;
  const int status = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (status == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
  XCloseDisplay(d);
  return status;
}

TEST_F(AppRunX11, AScreenWindowHoldsTheKeyboardAgainAfterAMenuCloses) {
  struct Case {
    const char *what;
    bool popup;        // the stream popup (hotkey), else the button's menu
    const char *item;  // chosen; null: Esc dismisses the menu
  } cases[] = {
      // In this order every click on the button moves the pointer: xdotool's
      // synchronous move to where the pointer already is waits seconds.
      {"the button's menu, an item chosen", false, "Show stats"},
      {"the button's menu dismissed with Esc", false, nullptr},
      {"the stream popup dismissed with Esc", true, nullptr},
  };
  start_host({"--width", "640", "--height", "360"});
  options_.stream = explicit_640x360();
  run_text("xdotool mousemove --sync 400 300");
  bool failed = run([&] {
    ASSERT_TRUE(wait_ui([] { HostScreen *s = screen_session(0); return s && s->stream_seen && s->input.focused(); }, 40s));
    ASSERT_EQ(keyboard_grab_status(), AlreadyGrabbed) << "the window does not hold the keyboard before any menu";
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      if (c.popup) {
        run_text("xdotool key ctrl+alt+shift+r");
      } else {
        click_button(0);
      }
      ASSERT_TRUE(wait_until([] { return menu_item("Resolution").has_value(); }, 10s)) << "no menu opened";
      // Gone once the screen has finished running it (the menu lives on its stack).
      QPointer<QMenu> menu;  // touched on the main thread only
      on_ui([&] { menu = qobject_cast<QMenu *>(QApplication::activePopupWidget()); });
      if (c.item) {
        ASSERT_TRUE(choose({c.item}));
      } else {
        run_text("xdotool key Escape");
      }
      ASSERT_TRUE(wait_ui([&] { return menu.isNull(); }, 10s)) << "the menu did not close";

      EXPECT_EQ(keyboard_grab_status(), AlreadyGrabbed) << "another client can take the keyboard";
      // The window manager's own chord goes to the host only while the window holds the keyboard.
      run_text("xdotool key alt+Tab");
      std::string line;
      EXPECT_TRUE(host_line("input", "code", "43", &line)) << "Tab did not reach the host";
      EXPECT_EQ(line_fields(line)["kind"], std::to_string(TESK_INPUT_KEY));
      EXPECT_EQ(line_fields(line)["down"], "1");
      EXPECT_TRUE(host_line("input", "code", "43", &line)) << "Tab's release did not reach the host";
      if (HasFailure()) break;
    }
    wm_close(window_id(0));
  });
  EXPECT_FALSE(failed);
}

}  // namespace
