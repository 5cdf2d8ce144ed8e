// client.ini settings: value forms, readers with their defaults, writers.
#include <gtest/gtest.h>

#include "app/config/client_ini.h"
#include "app/config/settings.h"
#include "platform/user_folders.h"
#include "support/temp_home.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using zz_test::read_all;
using zz_test::write_all;

class Settings : public ::testing::Test {
 protected:
  zz_test::TempHome home;
  // Path of the file the settings code reads and writes under the temporary home.
  std::string ini() { return home.config_dir() + "/client.ini"; }
  void file(const std::string &text) {
    client_ini_path();  // makes the folder
    write_all(ini(), text);
  }
};

TEST(SettingsForms, ResolutionFpsBoolAndRectangleTexts) {
  struct Res {
    std::u16string text;
    bool ok;
    StreamSettings want;
  };
  // For a size, the first field is 2 with width and height. "Match" and "PC" give 0, and "Mac" and
  // "physical" give 1. The separator may be x, X, the multiplication sign or *, with blanks
  // around. The rejects include 318 and 8194 widths and 2561x1440, a missing side, a bare number
  // and a sign.
  for (const Res &c : std::vector<Res>{
           {u"2560x1440", true, {2, 2560, 1440, 7}},
           {u" 2560 X 1440 ", true, {2, 2560, 1440, 7}},
           {u"2560\u00D71440", true, {2, 2560, 1440, 7}},
           {u"2560*1440", true, {2, 2560, 1440, 7}},
           {u"Match", true, {0, 0, 0, 7}},
           {u"PC", true, {0, 0, 0, 7}},
           {u"\tMAC", true, {1, 0, 0, 7}},
           {u"physical", true, {1, 0, 0, 7}},
           {u"2561x1440", false, {9, 9, 9, 7}},
           {u"318x240", false, {9, 9, 9, 7}},
           {u"8194x4320", false, {9, 9, 9, 7}},
           {u"x1080", false, {9, 9, 9, 7}},
           {u"1920x", false, {9, 9, 9, 7}},
           {u"1920", false, {9, 9, 9, 7}},
           {u"-1920x1080", false, {9, 9, 9, 7}},
       }) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    // Sentinel values: the last field stays 7 in every case, and a refused text leaves all four
    // unchanged.
    StreamSettings s{9, 9, 9, 7};
    EXPECT_EQ(resolution_parse(c.text, &s), c.ok);
    EXPECT_EQ(s, c.want);
  }

  struct Fps {
    std::u16string text;
    int want;  // -1 rejected
  };
  // Blanks are trimmed, and "Match", "PC" and "auto" give 0. 1 to 1000 are accepted; 0, 1001, a
  // decimal, a plus sign and empty text are refused, leaving fps at -1.
  for (const Fps &c : std::vector<Fps>{{u" 144\t", 144}, {u"Match", 0}, {u"PC", 0}, {u"auto", 0}, {u"1000", 1000},
                                       {u"0", -1}, {u"1001", -1}, {u"60.0", -1}, {u"+60", -1}, {u"", -1}}) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    int fps = -1;
    EXPECT_EQ(fps_parse(c.text, &fps), c.want >= 0);
    EXPECT_EQ(fps, c.want);
  }

  // The words are read case-insensitively after trimming, "2" reads true, and empty text gives the
  // default argument.
  EXPECT_TRUE(ini_bool(u"Yes", false));
  EXPECT_TRUE(ini_bool(u" on ", false));
  EXPECT_FALSE(ini_bool(u"OFF", true));
  EXPECT_TRUE(ini_bool(u"2", true));
  EXPECT_FALSE(ini_bool(u"", false));
  EXPECT_TRUE(ini_bool(u"", true));

  struct Rect {
    std::u16string text;
    bool ok;
  };
  // Four comma-separated integers with optional blanks. The cases accept 32767 but refuse 32768 as
  // the third value and refuse -100001 as the first. They also refuse "10,20,10,400", exponents, a
  // trailing comma, and three or five fields.
  for (const Rect &c : std::vector<Rect>{{u"10,20,10,400", false},
                                         {u"-100,0,200,300", true},
                                         {u" -100 , 0 , 200 , 300 ", true},
                                         {u"0,0,32768,10", false},
                                         {u"0,0,32767,10", true},
                                         {u"0,0,10,10,5", false},
                                         {u"0,0,10", false},
                                         {u"0,0,10,", false},
                                         {u"-100001,0,10,10", false},
                                         {u"0,0,1e3,10", false}}) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    IRect r{1, 2, 3, 4};
    EXPECT_EQ(rect_parse(c.text, &r), c.ok);
    // A refused text must leave r exactly as it was.
    if (!c.ok) {
      EXPECT_EQ(r, (IRect{1, 2, 3, 4}));
    }
  }
  IRect r;
  ASSERT_TRUE(rect_parse(u"-100,0,200,300", &r));
  EXPECT_EQ(rect_to_string(r), u"-100,0,200,300");
}

TEST(SettingsForms, PinSectionEntries) {
  // Entries are NUL-separated, and an empty entry ends the list, so the entry after the double NUL
  // is never read. Keys need the lower-case prefix and eight hex digits in either case, and blanks
  // are trimmed. Empty values and entries without '=' are skipped. A repeated id keeps the later
  // value.
  const std::u16string buffer = std::u16string(u"host_0000000a=1111") + u'\0' + u" host_0000000B = 2222 " + u'\0' +
                                u"host_0000000c=" + u'\0' + u"HOST_0000000d=4444" + u'\0' + u"host_000e=5555" +
                                u'\0' + u"host_0000000a=6666" + u'\0' + u"noequals" + u'\0' + u'\0' +
                                u"host_0000000f=after the end" + u'\0' + u'\0';
  const auto pins = pin_section_parse(buffer.data(), buffer.size());
  EXPECT_EQ(pins, (std::map<uint32_t, std::u16string>{{0xa, u"6666"}, {0xb, u"2222"}}));
  // count bounds what is looked at.
  EXPECT_TRUE(pin_section_parse(buffer.data(), 5).empty());
}

TEST_F(Settings, MissingFileGivesDefaults) {
  SavedSettings s = app_load_settings();
  EXPECT_EQ(s.prefs, AppPrefs{});
  // Host audio, button visibility, prefer direct and allow relay default to on. The fourth button
  // position defaults to {5000, 0}.
  EXPECT_TRUE(s.prefs.host_audio && s.prefs.button_visible && s.prefs.prefer_direct && s.prefs.allow_relay);
  EXPECT_EQ(s.prefs.button_pos[3], (ButtonPos{5000, 0}));
  EXPECT_EQ(s.stream, StreamSettings{});
  EXPECT_EQ(s.port, 0);
  EXPECT_TRUE(s.pins.empty());
}

TEST_F(Settings, ValuesThatDoNotFitGiveTheirDefaults) {
  struct Case {
    const char *file;
    std::function<bool(const SavedSettings &)> check;
  };
  auto bitrate = [](int want) { return [=](const SavedSettings &s) { return s.prefs.bitrate_kbps == want; }; };
  auto pos = [](ButtonPos want) { return [=](const SavedSettings &s) { return s.prefs.button_pos[0] == want; }; };
  auto port = [](int want) { return [=](const SavedSettings &s) { return s.port == want; }; };
  auto host_id = [](uint32_t want) { return [=](const SavedSettings &s) { return s.host_id == want; }; };
  // Names, out-of-range values and "12x" give bitrate 0, with 500 and 500000 both in range. A
  // single position value 250 reads as {2500, 0}, but 1001 is refused. Pairs of up to 10000 each
  // are accepted with blanks, while 10001, three values and seven digits fall back to {5000, 0}.
  // Ports outside 0 to 65535 give 0. host_id needs exactly eight hex digits in either case. With
  // both stream lines refused, the stream keeps its defaults.
  const std::vector<Case> cases = {
      {"[stream]\nbitrate=auto\n", bitrate(0)},
      {"[stream]\nbitrate=Default\n", bitrate(0)},
      {"[stream]\nbitrate=host\n", bitrate(0)},
      {"[stream]\nbitrate=499\n", bitrate(0)},
      {"[stream]\nbitrate=500001\n", bitrate(0)},
      {"[stream]\nbitrate=500\n", bitrate(500)},
      {"[stream]\nbitrate=500000\n", bitrate(500000)},
      {"[stream]\nbitrate=12x\n", bitrate(0)},
      {"[button]\nposition=250\n", pos({2500, 0})},
      {"[button]\nposition=1001\n", pos({5000, 0})},
      {"[button]\nposition=10000,10000\n", pos({10000, 10000})},
      {"[button]\nposition= 7 , 9 \n", pos({7, 9})},
      {"[button]\nposition=10001,0\n", pos({5000, 0})},
      {"[button]\nposition=1,2,3\n", pos({5000, 0})},
      {"[button]\nposition=0000001,0\n", pos({5000, 0})},
      {"[connection]\nport=-1\n", port(0)},
      {"[connection]\nport=65536\n", port(0)},
      {"[connection]\nport=5000\n", port(5000)},
      {"[connection]\nhost_id=0A0b0C0d\n", host_id(0x0a0b0c0d)},
      {"[connection]\nhost_id=0A0b0C0\n", host_id(0)},
      {"[connection]\nhost_id=0A0b 0C0\n", host_id(0)},
      {"[audio]\nmute=yes\nhost_audio=off\n",
       [](const SavedSettings &s) { return s.prefs.mute && !s.prefs.host_audio; }},
      {"[stream]\nresolution=1921x1080\nfps=60.0\n",
       [](const SavedSettings &s) { return s.stream == StreamSettings{}; }},
      {"[stream]\nresolution=1280x720\nfps=75\n",
       [](const SavedSettings &s) { return s.stream == StreamSettings{2, 1280, 720, 75}; }},
      {"[pins]\nhost_0000000a=1234\nhost_0000000b=\n[connection]\nlast=ABCD-EFGH\n",
       [](const SavedSettings &s) { return s.pins.size() == 1 && s.pins.at(10) == u"1234" && s.last == u"ABCD-EFGH"; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    file(c.file);
    EXPECT_TRUE(c.check(app_load_settings()));
  }
}

TEST_F(Settings, WritersAndTheirReadBack) {
  AppPrefs p;
  p.bitrate_kbps = 20000;
  p.mute = true;
  // Saving clamps this position to {0, 10000}, as the written text and the read-back both show.
  p.button_pos[0] = {-5, 20000};
  p.button_pos[2] = {1234, 42};
  p.swap_ctrl_cmd = true;
  app_save_prefs(p);
  // An fps of 0 is written as "match".
  app_save_stream_settings({2, 2560, 1440, 0});
  const std::string text = read_all(ini());
  EXPECT_NE(text.find("position=0,10000\n"), std::string::npos);
  EXPECT_NE(text.find("bitrate=20000\n"), std::string::npos);
  EXPECT_NE(text.find("resolution=2560x1440\nfps=match\n"), std::string::npos);
  EXPECT_EQ(zz_test::mode_of(ini()), 0600u);

  SavedSettings s = app_load_settings();
  AppPrefs want = p;
  want.button_pos[0] = {0, 10000};
  EXPECT_EQ(s.prefs, want);
  EXPECT_EQ(s.stream, (StreamSettings{2, 2560, 1440, 0}));

  // Screen placements are stored per index and must read back field by field.
  ScreenPlacement sp;
  sp.has_window = true;
  sp.window = {-100, 0, 200, 300};
  sp.monitor = u"HDMI-1";
  sp.fullscreen = true;
  sp.stream = {1, 0, 0, 120};
  app_save_screen(2, sp);
  ScreenPlacement back = app_load_screen(2);
  EXPECT_TRUE(back.has_window);
  EXPECT_EQ(back.window, sp.window);
  EXPECT_EQ(back.monitor, u"HDMI-1");
  EXPECT_TRUE(back.fullscreen);
  EXPECT_EQ(back.stream, sp.stream);
  // Without a window or monitor, the section holds only fullscreen, resolution and fps. Mode 1 is
  // written as "mac".
  sp.has_window = false;
  sp.monitor.clear();
  app_save_screen(2, sp);
  EXPECT_EQ(read_all(ini()).find("[screen2]\nfullscreen=1\nresolution=mac\nfps=120\n") != std::string::npos, true);
  // Index 4 leaves no trace in the file and loads as not fullscreen.
  app_save_screen(4, sp);
  EXPECT_FALSE(app_load_screen(4).fullscreen);
  EXPECT_EQ(read_all(ini()).find("screen4"), std::string::npos);
}

// How many times a file named name was put in place (renamed into folder) since
// the watch began.
class ReplaceCounter {
 public:
  explicit ReplaceCounter(const std::string &folder)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // The moves out of the differently named temporary files sit between the
    // moves in, so the kernel never merges two of those into one event.
    if (fd_ >= 0) inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_MOVED_FROM);
  }
  ~ReplaceCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The kernel queues an event before rename returns: every replace so far is here.
  int count(const char *name) {
    // Aligned so the casts to inotify_event below point at correctly aligned headers.
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    // The descriptor is non-blocking, so read fails once the queue is drained, which ends the
    // loop. seen_ keeps its total, so count is cumulative since construction.
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
        // Only moves into the folder under exactly this name count. Move-out events and other
        // names are skipped.
        if ((e->mask & IN_MOVED_TO) && e->len > 0 && std::strcmp(e->name, name) == 0) ++seen_;
        // Each record is the fixed header followed by len bytes of name.
        at += ssize_t(sizeof(inotify_event) + e->len);
      }
    }
    return seen_;
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
  int seen_ = 0;
};

// The counts are cumulative, so each of the four writers must put client.ini in place with exactly
// one rename. The final load shows that later saves kept the mute flag written by the first.
TEST_F(Settings, EachSaveReplacesTheFileOnce) {
  file("[stream]\nbitrate=auto\n");
  ReplaceCounter replaces(home.config_dir());
  ASSERT_TRUE(replaces.ok());
  AppPrefs p;
  p.mute = true;
  app_save_prefs(p);
  EXPECT_EQ(replaces.count("client.ini"), 1);
  app_save_stream_settings({2, 1920, 1080, 60});
  EXPECT_EQ(replaces.count("client.ini"), 2);
  ScreenPlacement sp;
  sp.has_window = true;
  sp.window = {0, 0, 640, 480};
  app_save_screen(1, sp);
  EXPECT_EQ(replaces.count("client.ini"), 3);
  SavedSettings s;
  s.host = u"myhost";
  s.port = 5000;
  app_save_settings(s);
  EXPECT_EQ(replaces.count("client.ini"), 4);
  EXPECT_TRUE(app_load_settings().prefs.mute);
}

TEST_F(Settings, OldConnectionKeysNeverStoreAPin) {
  file("[connection]\npin=4321\nport=5000\n");
  SavedSettings s;
  s.host = u"myhost";
  s.pin = u"1234";
  s.host_id = 0xABCDEF01;
  app_save_settings(s);
  // Afterwards the file holds only the host and host_id lines, with host_id in lower-case hex.
  // Neither s.pin nor the old pin= and port= lines remain.
  EXPECT_EQ(read_all(ini()), "[connection]\nhost=myhost\nhost_id=abcdef01\n");
}

TEST(SettingsWithoutHome, ReadersGiveDefaultsAndWritersCreateNothing) {
  // With HOME and XDG_CONFIG_HOME unset and the password database ignored, no config folder can be
  // located. Readers give defaults and every writer creates nothing.
  zz_test::TempHome home;
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  platform::ignore_password_db_for_tests(true);
  SavedSettings s = app_load_settings();
  app_save_prefs(AppPrefs{});
  app_save_stream_settings({2, 1920, 1080, 60});
  ScreenPlacement sp;
  sp.has_window = true;
  sp.window = {0, 0, 10, 10};
  app_save_screen(1, sp);
  // Turned back off before the checks, so later tests use the normal folder lookup.
  platform::ignore_password_db_for_tests(false);
  EXPECT_EQ(s.prefs, AppPrefs{});
  EXPECT_FALSE(zz_test::exists(home.config_dir()));
}

}  // namespace
