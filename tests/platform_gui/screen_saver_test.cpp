// The screen saver stays away exactly while a suspension object lives.
#include "platform/screen_saver.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace {

int saver_state(Display *d) {
  XScreenSaverInfo *info = XScreenSaverAllocInfo();
  XScreenSaverQueryInfo(d, DefaultRootWindow(d), info);
  int state = info->state;
  XFree(info);
  return state;
}

TEST(ScreenSaverSuspend, KeepsTheSaverOffWhileItLives) {
  Display *d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XSetScreenSaver(d, 1, 0, DontPreferBlanking, AllowExposures);  // saver after 1 s idle
  {
    platform::ScreenSaverSuspend hold;
    ASSERT_TRUE(hold.active());
    XForceScreenSaver(d, ScreenSaverReset);
    XSync(d, False);
    usleep(1600 * 1000);
    EXPECT_NE(saver_state(d), ScreenSaverOn);
  }
  XForceScreenSaver(d, ScreenSaverReset);
  XSync(d, False);
  usleep(1600 * 1000);
  EXPECT_EQ(saver_state(d), ScreenSaverOn);  // the same idle time turns it on once released
  XCloseDisplay(d);
}

}  // namespace
