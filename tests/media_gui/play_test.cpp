// zavizuviru --play end to end on the test display: the window found by its
// title fits the work area, the statistics change, Esc ends it with exit 0;
// a missing file ends with exit 1 after its message box.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QImage>
#include <QKeyEvent>
#include <QPixmap>
#include <QScreen>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gui_app.h"
#include "media/playback/file_playback.h"
#include "support/fakes.h"
#include "support/sanitizers.h"
#include "support/temp_home.h"
#include "support/video_fixture.h"
#include "support/x_window.h"
#include "system/log/client_log.h"

extern char **environ;

namespace {

using zz_test::kSanitized;

// The player as a child process, killed when the test ends early.
class Player {
 public:
  explicit Player(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {ZZ_VIEWER_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> p;
    for (auto &a : argv) p.push_back(a.data());
    p.push_back(nullptr);
    if (posix_spawn(&pid_, p[0], nullptr, nullptr, p.data(), environ) != 0) pid_ = -1;
  }
  ~Player() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Exit code, or -1 when it has not ended within timeout_ms.
  int wait_exit(int timeout_ms) {
    const uint64_t end = vclock_us() + static_cast<uint64_t>(timeout_ms) * 1000;
    while (status_ < 0) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
        break;
      }
      if (vclock_us() > end) return -1;
      usleep(5000);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

using zz_test::find_window;
using zz_test::frame_extents;
using zz_test::xdotool;

QImage grab(const std::string &id, int w, int h) {
  return zz_test::gui_app().primaryScreen()->grabWindow(std::stoul(id), 0, 0, w, h).toImage();
}

class PlayCommand : public ::testing::Test {
 protected:
  void SetUp() override { zz_test::gui_app(); }
  std::string log() const { return zz_test::read_all(home_.state_dir() + "/client.log"); }
  zz_test::TempHome home_;
};

TEST_F(PlayCommand, WindowFitsTheWorkAreaShowsChangingStatisticsAndEscEndsIt) {
  const std::string clip = zz_test::make_video(
      "big.h264", {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-frames:v", "20", "-c:v", "libx264",
                   "-preset", "ultrafast", "-bf", "0", "-g", "10", "-pix_fmt", "yuv420p", "-color_range", "tv",
                   "-colorspace", "bt709"});
  ASSERT_FALSE(clip.empty());
  Player player({"--play", clip, "10"});
  const std::string id = find_window("^ZaviZuviru playback - ", 15000);
  ASSERT_FALSE(id.empty());
  // The stream (1920x1080) fitted to 85% of the 1920x1080 work area, centred.
  zz_test::WindowBox g;
  std::vector<int> f;
  for (int i = 0; i < 100; ++i) {
    g = zz_test::window_box(id);
    f = frame_extents(id);
    if (g.w == 1632 && std::abs((g.y - f[2]) - (1080 - (g.y + g.h + f[3]))) <= 2) break;
    usleep(50000);
  }
  EXPECT_EQ(g.w, 1632);
  EXPECT_EQ(g.h, 918);
  // The frame (client plus the window manager's borders) is centred.
  EXPECT_NEAR(g.x - f[0], 1920 - (g.x + g.w + f[1]), 2);
  EXPECT_NEAR(g.y - f[2], 1080 - (g.y + g.h + f[3]), 2);
  // The statistics bar's text changes (frame counter, loop, fps): probed
  // until it has, as a busy machine may hold the player back for a while.
  const QImage a = grab(id, 600, 70);
  ASSERT_FALSE(a.isNull());
  auto differing_from_a = [&] {
    const QImage b = grab(id, 600, 70);
    int differing = 0;
    for (int y = 0; y < a.height() && y < b.height(); ++y)
      for (int x = 0; x < a.width() && x < b.width(); ++x) differing += a.pixel(x, y) != b.pixel(x, y) ? 1 : 0;
    return differing;
  };
  int differing = differing_from_a();
  for (const uint64_t end = vclock_us() + 20000000; differing <= 20 && vclock_us() < end; differing = differing_from_a())
    usleep(100000);
  EXPECT_GT(differing, 20) << "the statistics bar did not change";

  xdotool({"windowactivate", "--sync", id});
  const uint64_t t = vclock_us();
  xdotool({"key", "Escape"});
  EXPECT_EQ(player.wait_exit(kSanitized ? 20000 : 10000), 0);
  // Leaving within a second is a quiet machine's figure, judged on request
  // (ZZ_REALTIME=1); sanitizer builds spend their exit checking for leaks. The
  // loop's part of it is judged in every run on a fake clock (below).
  const uint64_t exit_us = vclock_us() - t;
  printf("Esc to exit: %llu ms\n", (unsigned long long)(exit_us / 1000));
  if (getenv("ZZ_REALTIME")) {
    EXPECT_LT(exit_us, kSanitized ? 5000000u : 1000000u);
  }
  const std::string l = log();
  EXPECT_NE(l.find("playback: " + clip + ", H.264, "), std::string::npos);
  EXPECT_NE(l.find("20 access units (2 key), 10 fps"), std::string::npos);
  EXPECT_NE(l.find("playback finished: "), std::string::npos);
}

// The on-request Esc figure above in simulated time, run in this process: the
// loop's waits are taken on a fake clock and Esc is pressed 1.05 s in. The loop
// must end within one frame interval of it (100 ms at 10 fps) rather than play
// on; one that does not is closed by the test after 5 simulated seconds.
TEST_F(PlayCommand, EscEndsPlaybackWithinOneFrameIntervalOfSimulatedTime) {
  const std::string clip = zz_test::make_video(
      "esc.h264", {"-f", "lavfi", "-i", "testsrc2=size=192x108:rate=30", "-frames:v", "20", "-c:v", "libx264",
                   "-preset", "ultrafast", "-bf", "0", "-g", "10", "-pix_fmt", "yuv420p"});
  ASSERT_FALSE(clip.empty());
  constexpr int kFps = 10;
  constexpr uint64_t kIntervalUs = 1000000 / kFps, kEscAfterUs = 1050000, kGiveUpUs = 5000000;
  zz_test::FakeClock clock;
  const uint64_t start = clock.now();
  uint64_t esc_at = 0;
  bool closed_by_test = false;
  auto playback_window = []() -> QWindow * {
    for (QWindow *w : QGuiApplication::topLevelWindows())
      if (w->title().startsWith("ZaviZuviru playback - ")) return w;
    return nullptr;
  };
  bool pinned = false;
  set_playback_wait_for_tests([&](uint64_t asked_us) {
    clock.advance_us(asked_us);
    if (!pinned) {  // the playback's GL driver is loaded by now; it must outlive the leak check
      zz_test::keep_gl_driver_loaded();
      pinned = true;
    }
    QWindow *w = playback_window();
    if (w && !esc_at && clock.now() - start >= kEscAfterUs) {
      esc_at = clock.now();
      QCoreApplication::postEvent(w, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
    } else if (w && esc_at && !closed_by_test && clock.now() - esc_at > kGiveUpUs) {
      closed_by_test = true;
      w->close();
    }
    return uint64_t(1);  // wake at once: the fake clock is already there
  });
  const int status = run_file_playback(clip, kFps);
  set_playback_wait_for_tests(nullptr);
  EXPECT_EQ(status, 0);
  ASSERT_NE(esc_at, 0u) << "playback ended before Esc";
  EXPECT_FALSE(closed_by_test) << "Esc did not end playback";
  EXPECT_LE(clock.now() - esc_at, kIntervalUs);
}

TEST_F(PlayCommand, AMissingFileEndsWithExitOneAfterItsMessage) {
  const std::string missing = home_.root() + "/missing.h264";
  Player player({"--play", missing});
  const std::string box = find_window("^ZaviZuviru playback$", 15000);
  ASSERT_FALSE(box.empty());
  xdotool({"windowactivate", "--sync", box});
  xdotool({"key", "Return"});
  EXPECT_EQ(player.wait_exit(kSanitized ? 20000 : 10000), 1);
  EXPECT_NE(log().find("playback error: Cannot read " + missing), std::string::npos);
}

TEST_F(PlayCommand, AFileNameThatIsNotUtf8IsOpenedByItsBytes) {
  const std::string clip = zz_test::make_video(
      "small.h264", {"-f", "lavfi", "-i", "testsrc2=size=192x108:rate=30", "-frames:v", "20", "-c:v", "libx264",
                     "-preset", "ultrafast", "-bf", "0", "-g", "10", "-pix_fmt", "yuv420p"});
  ASSERT_FALSE(clip.empty());
  const std::string latin1 = home_.root() + "/f\xE9te.h264";
  zz_test::write_all(latin1, zz_test::read_all(clip));
  // Without a display the file is read and split, then the window cannot be made.
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  ::unsetenv("DISPLAY");
  Player player({"--play", latin1});
  const int status = player.wait_exit(15000);
  ::setenv("DISPLAY", display.c_str(), 1);
  EXPECT_EQ(status, 1);
  const std::string l = log();
  EXPECT_NE(l.find("20 access units (2 key)"), std::string::npos) << l;
  EXPECT_EQ(l.find("Cannot read"), std::string::npos) << l;
  EXPECT_NE(l.find("playback error: CreateWindow failed."), std::string::npos) << l;
}

}  // namespace
