// Keyboard and mouse end to end on a private X server: xdotool types and
// clicks into a real window whose input handler records what the host would get.
#include <gtest/gtest.h>

#include <QCursor>
#include <QKeyEvent>
#include <QWindow>

#include <X11/keysym.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "session/input/input_handler.h"
#include "session_gui/x11_harness.h"

namespace {

using namespace std::chrono_literals;
using zz_test::AppFirst;
using zz_test::button;
using zz_test::chord_of;
using zz_test::Chord;
using zz_test::key;
using zz_test::kReleaseAll;
using zz_test::pump_until;
using zz_test::RecordingSink;
using zz_test::ScreenWindow;
using zz_test::SeenInput;
using zz_test::settle;
using zz_test::wheel;
using zz_test::xdotool;

// The video occupies the window but for a 40-pixel band on the left and top.
class BandView : public ContentView {
 public:
  explicit BandView(QWindow *w) : w_(w) {}
  ContentGeometry content_geometry() const override {
    const qreal dpr = w_->devicePixelRatio();
    return {kBand, kBand, static_cast<int32_t>(w_->width() * dpr) - kBand, static_cast<int32_t>(w_->height() * dpr) - kBand,
            1920, 1080};
  }
  static constexpr int32_t kBand = 40;

 private:
  QWindow *w_;
};

class InputX11 : public ::testing::Test, private AppFirst {
 protected:
  void SetUp() override {
    window.handler = &handler;
    window.setGeometry(100, 100, 440, 340);
    window.show();
    handler.init(&window, &view, &sink, platform::Mailbox::to_function([this](uint32_t m, intptr_t w, intptr_t) {
                   if (m == platform::kMsgHotkey) hotkeys.push_back(static_cast<uint32_t>(w));
                 }));
    window.requestActivate();
    ASSERT_TRUE(pump_until([&] { return window.isExposed() && handler.focused(); })) << "window never got the focus";
    settle();
    sink.events.clear();
    sink.positions.clear();
  }
  void TearDown() override { handler.shutdown(); }

  std::string wid() const { return std::to_string(window.winId()); }

  ScreenWindow window;
  BandView view{&window};
  RecordingSink sink;
  InputHandler handler;
  std::vector<uint32_t> hotkeys;
};

TEST_F(InputX11, TypedKeysAndCombinationsReachTheHostAsHidUsages) {
  struct Case {
    const char *keys;
    std::vector<int> usages;  // in the order they are pressed
  } cases[] = {
      {"a", {0x04}},
      {"shift+a", {0xE1, 0x04}},
      {"ctrl+alt+Delete", {0xE0, 0xE2, 0x4C}},
      {"Return", {0x28}},
      {"KP_Enter", {0x58}},
      {"KP_Divide", {0x54}},
      {"Up", {0x52}},
      {"Home", {0x4A}},
      {"Delete", {0x4C}},
      {"Super_L", {0xE3}},
      {"Menu", {0x65}},
      {"Print", {0x46}},
      {"Pause", {0x48}},
      {"F12", {0x45}},
      {"XF86AudioMute", {0x7F}},
      {"XF86AudioRaiseVolume", {0x80}},
      {"XF86AudioPlay", {0xE8}},
      {"alt+Tab", {0xE2, 0x2B}},
  };
  for (const auto &c : cases) {
    sink.events.clear();
    xdotool({"key", c.keys});
    pump_until([&] { return sink.events.size() >= 2 * c.usages.size(); });
    settle();
    zz_test::expect_chord(sink.events, c.keys, c.usages);
  }
}

TEST_F(InputX11, HotkeyIsKeptHereAndItsModifiersGoToTheHost) {
  xdotool({"key", "ctrl+alt+shift+f"});
  ASSERT_TRUE(pump_until([&] { return sink.events.size() >= 6; }));
  settle();
  EXPECT_EQ(hotkeys, std::vector<uint32_t>{'F'});
  const Chord got = chord_of(sink.events);
  EXPECT_EQ(got.downs, (std::vector<int>{0xE0, 0xE2, 0xE1}));
  EXPECT_EQ(got.ups, (std::vector<int>{0xE0, 0xE1, 0xE2}));
}

// The keysym of the last key press the window received, and whether a key
// release came after it.
class KeysymSpy : public QObject {
 public:
  uint32_t last = 0;
  bool released = false;

 protected:
  bool eventFilter(QObject *, QEvent *e) override {
    if (e->type() == QEvent::KeyPress) {
      last = static_cast<QKeyEvent *>(e)->nativeVirtualKey();
      released = false;
    } else if (e->type() == QEvent::KeyRelease) {
      released = true;
    }
    return false;
  }
};

// Ctrl+Alt+Shift with a key by X key code (evdev + 8): the hotkey letter it
// gives, or 0 and the usage the host gets instead.
struct LayoutHotkey {
  int keycode;
  uint32_t hotkey;
  int usage;
};

class InputX11Layouts : public InputX11 {
 protected:
  void TearDown() override {
    window.removeEventFilter(&spy);
    zz_test::run_tool("setxkbmap", {"us"});
    InputX11::TearDown();
  }
  // Puts the server on layout and waits until the window's key events carry
  // it: probe_keycode must then give probe_keysym. The probe's release is
  // waited for too, so that it does not land among the next case's events.
  void use_layout(const char *layout, int probe_keycode, uint32_t probe_keysym) {
    window.installEventFilter(&spy);  // a second install is a no-op
    ASSERT_EQ(zz_test::run_tool("setxkbmap", {layout}).exit_code, 0) << layout;
    for (int i = 0; i < 20 && spy.last != probe_keysym; ++i) {
      spy.last = 0;
      xdotool({"key", QString::number(probe_keycode)});
      pump_until([&] { return spy.last != 0 && spy.released; });
    }
    ASSERT_EQ(spy.last, probe_keysym) << "the window never saw layout " << layout;
  }
  void expect_hotkeys(const char *layout, std::initializer_list<LayoutHotkey> cases) {
    for (const auto &c : cases) {
      hotkeys.clear();
      sink.events.clear();
      xdotool({"key", "ctrl+alt+shift+" + QString::number(c.keycode)});
      const size_t want = c.hotkey != 0 ? 6 : 8;
      pump_until([&] { return sink.events.size() >= want; });
      settle();
      const std::vector<uint32_t> want_hotkeys = c.hotkey != 0 ? std::vector<uint32_t>{c.hotkey} : std::vector<uint32_t>{};
      EXPECT_EQ(hotkeys, want_hotkeys) << layout << ", key code " << c.keycode;
      std::vector<int> usages = {0xE0, 0xE2, 0xE1};
      if (c.hotkey == 0) usages.push_back(c.usage);
      const Chord got = chord_of(sink.events);
      EXPECT_EQ(got.downs, usages) << layout << ", key code " << c.keycode;
    }
  }
  KeysymSpy spy;
};

TEST_F(InputX11Layouts, HotkeyLettersStayLatinUnderEveryLayout) {
  struct Case {
    const char *layout;
    int probe_keycode;
    uint32_t probe_keysym;
    std::initializer_list<LayoutHotkey> keys;
  } cases[] = {
      // No Latin group: the keys' US letters.
      {"ru", 41, XK_Cyrillic_a,
       {{41, 'F', 0}, {24, 'Q', 0}, {27, 'R', 0}, {39, 'S', 0}, {58, 'M', 0}, {56, 'B', 0},
        {38, 0, 0x04},     // A is no hotkey
        {47, 0, 0x33}}},   // the US semicolon key carries no letter
      // A Latin layout keeps its own letters.
      {"fr", 24, XK_a, {{38, 'Q', 0}, {47, 'M', 0}, {41, 'F', 0}, {24, 0, 0x14}, {58, 0, 0x10}}},
      // Russian active, French second: the French letters.
      {"ru,fr", 41, XK_Cyrillic_a,
       {{41, 'F', 0}, {38, 'Q', 0}, {47, 'M', 0},
        {24, 0, 0x14},     // French a on the US Q key
        {58, 0, 0x10}}},   // French comma on the US M key
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.layout);
    use_layout(c.layout, c.probe_keycode, c.probe_keysym);
    expect_hotkeys(c.layout, c.keys);
  }
}

TEST_F(InputX11, HeldKeyGivesRepeatedDownsAndOneUp) {
  xdotool({"keydown", "b"});
  pump_until([] { return false; }, 900ms);  // past the server's repeat delay
  xdotool({"keyup", "b"});
  ASSERT_TRUE(pump_until([&] { return !sink.events.empty() && !sink.events.back().down; }));
  settle();
  ASSERT_GE(sink.events.size(), 2u);
  size_t downs = 0, ups = 0;
  for (const auto &e : sink.events) {
    EXPECT_EQ(e.code, 0x05);
    (e.down ? downs : ups)++;
  }
  EXPECT_EQ(ups, 1u);
  EXPECT_EQ(downs, sink.events.size() - 1);
  EXPECT_FALSE(sink.events.back().down);
}

TEST_F(InputX11, MouseMovesClicksWheelAndSideButtons) {
  const int w = window.width(), h = window.height();
  xdotool({"mousemove", "--window", QString::fromStdString(wid()), QString::number(w - 1), QString::number(h - 1)});
  ASSERT_TRUE(pump_until([&] { return !sink.positions.empty(); }));
  // The last pixel of a content area 400 wide maps just short of the edge.
  const uint16_t last_x = static_cast<uint16_t>((w - 1 - 40 + 0.5) * 65536 / (w - 40));
  const uint16_t last_y = static_cast<uint16_t>((h - 1 - 40 + 0.5) * 65536 / (h - 40));
  EXPECT_EQ(sink.positions.back(), (std::pair<uint16_t, uint16_t>(last_x, last_y)));
  xdotool({"mousemove", "--window", QString::fromStdString(wid()), "10", "10"});  // over the band: the origin
  ASSERT_TRUE(pump_until([&] { return sink.positions.back() == std::pair<uint16_t, uint16_t>(0, 0); }));

  xdotool({"mousemove", "--window", QString::fromStdString(wid()), "200", "150"});
  settle();
  sink.events.clear();
  for (const char *b : {"1", "3", "2", "8", "9", "4", "5", "6", "7"}) xdotool({"click", b});
  const std::vector<SeenInput> expected = {
      button(1, true), button(1, false), button(2, true), button(2, false), button(3, true), button(3, false),
      button(4, true), button(4, false), button(5, true), button(5, false), wheel(0, 120),  wheel(0, -120),
      wheel(-120, 0),  wheel(120, 0),
  };
  pump_until([&] { return sink.events.size() >= expected.size(); });
  settle();
  EXPECT_EQ(sink.events, expected);
}

TEST_F(InputX11, RelativeMovesComeFromRawMotionScaledToTheStream) {
  xdotool({"mousemove", "--window", QString::fromStdString(wid()), "200", "150"});
  settle();
  handler.set_relative(true);
  ASSERT_TRUE(handler.capture_active());
  settle();
  sink.events.clear();
  sink.positions.clear();
  xdotool({"mousemove_relative", "--", "40", "-20"});
  ASSERT_TRUE(pump_until([&] { return !sink.events.empty(); })) << "no raw motion arrived";
  settle();
  // Content 400 px wide for a stream 1920 wide: each device unit is 4.8 pixels.
  int32_t dx = 0, dy = 0;
  for (const auto &e : sink.events) {
    ASSERT_EQ(e.kind, TESK_INPUT_MOTION);
    dx += e.a;
    dy += e.b;
  }
  const double scale = 1920.0 / (window.width() * window.devicePixelRatio() - 40);
  EXPECT_NEAR(dx, 40 * scale, 1.0);
  EXPECT_NEAR(dy, -20 * scale, 1.0);
  EXPECT_TRUE(sink.positions.empty());  // no absolute moves in relative mode
  // Buttons and the wheel still arrive while the pointer is confined.
  sink.events.clear();
  xdotool({"click", "1"});
  xdotool({"click", "5"});
  ASSERT_TRUE(pump_until([&] { return sink.events.size() >= 3; }));
  EXPECT_EQ(sink.events, (std::vector<SeenInput>{button(1, true), button(1, false), wheel(0, -120)}));
  // The pointer stays inside the window.
  xdotool({"mousemove_relative", "--", "3000", "3000"});
  settle();
  const QPoint inside = window.mapFromGlobal(QCursor::pos());
  EXPECT_TRUE(QRect(QPoint(0, 0), window.size()).contains(inside)) << inside.x() << "," << inside.y();
  handler.set_relative(false);
  EXPECT_FALSE(handler.capture_active());
}

TEST_F(InputX11, FocusMovedToAnotherWindowReleasesEverything) {
  xdotool({"keydown", "shift"});
  ASSERT_TRUE(pump_until([&] { return !sink.events.empty(); }));
  QWindow other;
  other.setGeometry(700, 100, 200, 200);
  other.show();
  ASSERT_TRUE(pump_until([&] { return other.isExposed(); }));
  xdotool({"windowactivate", "--sync", QString::number(other.winId())});
  ASSERT_TRUE(pump_until([&] { return !handler.focused(); }));
  xdotool({"keyup", "shift"});
  settle();
  EXPECT_EQ(sink.events, (std::vector<SeenInput>{key(0xE1, true), kReleaseAll}));
}

}  // namespace
