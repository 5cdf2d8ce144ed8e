// The screen saver stays away exactly while a suspension object lives.
#include "platform/screen_saver.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace {

struct SaverInfo {
  int state;
  unsigned long idle_ms;  // the server's own time since the last input or reset
};

SaverInfo saver_info(Display *d) {
  XScreenSaverInfo *info = XScreenSaverAllocInfo();
  XScreenSaverQueryInfo(d, DefaultRootWindow(d), info);
  const SaverInfo out{info->state, info->idle};
  XFree(info);
  return out;
}

// Polls the server until pred holds or timeout_ms of this process's time pass;
// the last answer either way.
template <class Pred>
SaverInfo wait_for_saver(Display *d, Pred pred, int timeout_ms) {
  SaverInfo info = saver_info(d);
  for (int waited = 0; !pred(info) && waited < timeout_ms; waited += 20) {
    usleep(20 * 1000);
    info = saver_info(d);
  }
  return info;
}

TEST(ScreenSaverSuspend, KeepsTheSaverOffWhileItLives) {
  Display *d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XSetScreenSaver(d, 1, 0, DontPreferBlanking, AllowExposures);  // saver after 1 s idle
  // Judged on the server's idle time, so a busy machine that delays the
  // server's timer cannot pass the first check early or fail the second.
  const unsigned long past_the_timeout_ms = 1600;
  {
    platform::ScreenSaverSuspend hold;
    ASSERT_TRUE(hold.active());
    XForceScreenSaver(d, ScreenSaverReset);
    XSync(d, False);
    const SaverInfo held = wait_for_saver(d, [&](const SaverInfo &i) { return i.idle_ms >= past_the_timeout_ms; }, 20000);
    ASSERT_GE(held.idle_ms, past_the_timeout_ms) << "the server's idle time never passed the timeout";
    EXPECT_NE(held.state, ScreenSaverOn);
  }
  XForceScreenSaver(d, ScreenSaverReset);
  XSync(d, False);
  // The same idle time turns it on once released.
  const SaverInfo released = wait_for_saver(d, [](const SaverInfo &i) { return i.state == ScreenSaverOn; }, 20000);
  EXPECT_EQ(released.state, ScreenSaverOn) << "idle for " << released.idle_ms << " ms";
  XCloseDisplay(d);
}

}  // namespace
