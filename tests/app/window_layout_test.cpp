// Screen window arithmetic: the floating button, placement, titles, labels and command ids.
#include <gtest/gtest.h>

#include "app/window/button_layout.h"
#include "app/window/command_ids.h"
#include "app/window/placement.h"
#include "app/window/window_texts.h"

namespace {

// Every size scales linearly with the DPI over 96: 144 gives 1.5 × 48/4/16 = 72/6/24 and 120 gives
// 1.25 × = 60/5/20. Both 0 and 24 yield the 96-DPI values, so an unknown or low DPI never shrinks
// the button below scale 1.
TEST(FloatingButton, GeometryFollowsTheDpi) {
  struct Case {
    unsigned dpi;
    int size, margin, snap;
  } cases[] = {{96, 48, 4, 16}, {144, 72, 6, 24}, {0, 48, 4, 16}, {120, 60, 5, 20}, {24, 48, 4, 16}};
  for (const auto &c : cases) {
    auto g = button_geometry(button_scale_for_dpi(c.dpi));
    EXPECT_EQ(g.size, c.size) << c.dpi;
    EXPECT_EQ(g.margin, c.margin) << c.dpi;
    EXPECT_EQ(g.snap, c.snap) << c.dpi;
  }
}

// At scale 1 the button is 48 pixels with a 4-pixel margin. Home in a 1000-wide area is centred at
// left (1000 - 48) / 2 = 476 and sits one margin down, at top 4. Positions run 0..10000 across the
// free room, so 10000, 10000 lands one margin inside the far corner at 996, 596. A 50-wide area
// centres the button at (50 - 48) / 2 = 1.
TEST(FloatingButton, HomeIsCentredAtTheTopAndTinyAreasCentreIt) {
  auto g = button_geometry(1.0);
  EXPECT_EQ(button_rect_at(kButtonHome, 1000, 600, g), (ButtonRect{476, 4, 524, 52}));
  // Narrower than size + 2 margins: centred horizontally whatever the position.
  EXPECT_EQ(button_rect_at(ButtonPos{0, 0}, 50, 600, g).left, 1);
  EXPECT_EQ(button_rect_at(ButtonPos{10000, 10000}, 1000, 600, g), (ButtonRect{948, 548, 996, 596}));
}

// A drop is turned into a position and snapped when it lies within the snap distance of an edge
// place. At scale 1 that distance is 16, so 10 pixels goes to 0 and 20 stays. The corner drop lies
// 5 and 3 pixels from the rightmost (948) and lowest (548) places, so both axes go to 10000. At
// scale 1.5 the distance is 24, so 23 still snaps.
TEST(FloatingButton, DropsNearAnEdgeSnapAndOthersStay) {
  auto g = button_geometry(1.0);
  // Ten pixels right of the leftmost place snaps to 0; twenty stays.
  ButtonPos ten = button_pos_from_pixels(g.margin + 10, 300, 1000, 600, g);
  EXPECT_EQ(button_snap(ten, 1000, 600, 1.0).x, 0);
  ButtonPos twenty = button_pos_from_pixels(g.margin + 20, 300, 1000, 600, g);
  EXPECT_EQ(button_snap(twenty, 1000, 600, 1.0), twenty);
  // Near a corner both axes snap.
  ButtonPos corner = button_pos_from_pixels(1000 - 48 - 4 - 5, 600 - 48 - 4 - 3, 1000, 600, g);
  EXPECT_EQ(button_snap(corner, 1000, 600, 1.0), (ButtonPos{10000, 10000}));
  // At 144 DPI the snap distance is 24 pixels.
  auto g144 = button_geometry(1.5);
  ButtonPos p = button_pos_from_pixels(g144.margin + 23, 300, 1000, 600, g144);
  EXPECT_EQ(button_snap(p, 1000, 600, 1.5).x, 0);
}

// The glide lasts 140 ms with a cubic ease-out. At 70 ms the progress is 0.5, eased to 1 - 0.5³ =
// 0.875, so x is 8750 of 10000. At 140 ms it returns the target exactly and sets done.
TEST(FloatingButton, GlideEasesOutAndEndsOnTarget) {
  bool done = false;
  EXPECT_EQ(button_glide_at({0, 0}, {10000, 0}, 0, &done), (ButtonPos{0, 0}));
  EXPECT_FALSE(done);
  ButtonPos half = button_glide_at({0, 0}, {10000, 0}, 70, &done);
  EXPECT_EQ(half.x, 8750);  // 1 - (1 - 0.5)^3
  EXPECT_EQ(button_glide_at({0, 0}, {10000, 0}, 140, &done), (ButtonPos{10000, 0}));
  EXPECT_TRUE(done);
}

// The phase is the fraction of the current one-second round, so 1250 ms is a quarter into the
// second round. From 2000 ms on, and for a negative time, it returns -1 to mean no pulse.
TEST(FloatingButton, PulseRunsTwoRoundsThenEnds) {
  EXPECT_DOUBLE_EQ(button_pulse_phase(0), 0.0);
  EXPECT_DOUBLE_EQ(button_pulse_phase(1250), 0.25);
  EXPECT_EQ(button_pulse_phase(2000), -1.0);
  EXPECT_EQ(button_pulse_phase(-1), -1.0);
}

TEST(FloatingButton, LookTable) {
  struct Case {
    bool pressed, relative, menu, dragging, pulsing, hovered;
    bool active;
    double opacity;
  } cases[] = {
      {true, false, false, false, false, false, true, 1.0},  {true, true, false, false, false, false, true, 0.6},
      {true, true, true, false, false, false, true, 1.0},    {false, true, true, false, false, false, true, 1.0},
      {false, false, false, true, false, false, false, 1.0}, {false, true, false, false, true, false, false, 0.6},
      {false, false, false, false, false, true, false, 1.0}, {false, false, false, false, false, false, false, 0.7},
      {false, true, false, false, false, false, false, 0.42},
  };
  for (const auto &c : cases) {
    auto look = button_look(c.pressed, c.relative, c.menu, c.dragging, c.pulsing, c.hovered);
    EXPECT_EQ(look.active, c.active);
    EXPECT_NEAR(look.opacity, c.opacity, 1e-9);
  }
  // A threshold of 0 is raised to 4 pixels; 8 is kept as given.
  EXPECT_EQ(button_drag_threshold(0), 4);
  EXPECT_EQ(button_drag_threshold(8), 8);
}

// Monitor B spans 1920..3840 by 0..1080. The first stored rectangle overlaps it by 3840 - 3776 =
// 64 and 1080 - 1016 = 64 pixels, which is enough to keep it. Starting at 3777 leaves 63, so B is
// still chosen, but only as the free monitor next to main monitor 0.
TEST(ScreenPlacement, ChoosesStoredThenFreeThenOtherMonitor) {
  std::vector<MonitorDesc> two = {{u"A", {0, 0, 1920, 1080}}, {u"B", {1920, 0, 3840, 1080}}};
  // Stored rectangle on B overlapping by 64 x 64: remembered.
  auto c = choose_screen_placement(two, 0, {}, true, u"B", {3776, 1016, 4000, 1200});
  EXPECT_EQ(c.index, 1);
  EXPECT_TRUE(c.remembered);
  // 63 pixels of overlap is not enough: the free monitor, not remembered.
  c = choose_screen_placement(two, 0, {}, true, u"B", {3777, 0, 4000, 500});
  EXPECT_EQ(c.index, 1);
  EXPECT_FALSE(c.remembered);
  // A name that no longer exists is ignored.
  c = choose_screen_placement(two, 1, {}, true, u"C", {0, 0, 500, 500});
  EXPECT_EQ(c.index, 0);
  // Both monitors taken: the first that is not the main one.
  c = choose_screen_placement(two, 1, {0}, false, u"", {});
  EXPECT_EQ(c.index, 0);
  // One monitor: the main one.
  c = choose_screen_placement({two[0]}, 0, {}, false, u"", {});
  EXPECT_EQ(c.index, 0);
  // An empty monitor list still yields index 0.
  EXPECT_EQ(choose_screen_placement({}, 0, {}, false, u"", {}).index, 0);
}

// The picture is fitted into eight tenths of the work area, here 1536 × 832. A 1280 × 720 picture
// fits, so only the frame margins are added: 1280 + 1 + 1 = 1282 wide and 720 + 30 + 1 = 751 tall,
// centred at (1920 - 1282) / 2 = 319. A 3840 × 2160 picture is bound by the height: 832 tall and
// 3840 × 832 / 2160 = 1479 wide.
TEST(ScreenPlacement, DefaultRectangleFitsThePictureIntoEightTenths) {
  PixelRect work{0, 0, 1920, 1040}, mon{0, 0, 1920, 1080};
  FrameMargins frame{1, 30, 1, 1};
  // An explicit size that fits is used exactly.
  PixelRect r = default_windowed_rect(work, mon, 2, 1280, 720, frame);
  EXPECT_EQ(r.width(), 1282);
  EXPECT_EQ(r.height(), 751);
  EXPECT_EQ(r.left, (1920 - 1282) / 2);
  // A larger picture is scaled into 1536 x 832 with its aspect.
  r = default_windowed_rect(work, mon, 2, 3840, 2160, frame);
  EXPECT_EQ(r.width() - 2, 3840 * 832 / 2160);
  EXPECT_EQ(r.height() - 31, 832);
  // No picture size: the monitor's aspect.
  r = default_windowed_rect(work, mon, 0, 0, 0, FrameMargins{});
  // The empty margins add nothing, so 832 tall gives 832 × 1920 / 1080 = 1479 wide, the monitor's
  // aspect.
  EXPECT_EQ(r.width(), 1479);
  EXPECT_EQ(r.height(), 832);
  // The cascade step is 32 pixels at 96 DPI, scaled with the DPI: two steps at 96 give 64, and one
  // step at 144 gives 48.
  EXPECT_EQ(cascade_offset(2, 96), 64);
  EXPECT_EQ(cascade_offset(1, 144), 48);
}

// Before a connection, the state text follows the host name. Once connected with a size, index 1
// shows as Screen 2, followed by the size, the rate and the route text. Connected with a zero
// size, only the app and host names remain.
TEST(WindowTexts, TitlesLabelsAndBitrates) {
  EXPECT_EQ(window_title(u"Office", 0, u"Connecting\u2026", 0, 0, 0, false, u""),
            u"ZaviZuviru \u2014 Office \u2014 Connecting\u2026");
  EXPECT_EQ(window_title(u"Office", 1, u"", 1920, 1080, 60, true, u"LAN"),
            u"ZaviZuviru \u2014 Office \u2014 Screen 2 \u2014 1920x1080 @ 60 \u2014 LAN");
  EXPECT_EQ(window_title(u"Office", 0, u"", 0, 0, 0, true, u"LAN"), u"ZaviZuviru \u2014 Office");
  EXPECT_EQ(screen_label(0), u"Main screen");
  EXPECT_EQ(screen_label(3), u"Screen 4");
  // Bitrates in kbps are shown in Mbps with trailing zeros dropped: 2500 gives 2.5, 1050 gives
  // 1.05 and 100 gives 0.1. A value of 0 means the host's default.
  struct {
    uint32_t kbps;
    const char16_t *text;
  } rates[] = {{0, u"Auto (host default)"}, {10000, u"10 Mbps"}, {2500, u"2.5 Mbps"},
               {1050, u"1.05 Mbps"},       {100, u"0.1 Mbps"},  {12500, u"12.5 Mbps"}};
  for (const auto &r : rates) EXPECT_EQ(bitrate_label(r.kbps), r.text) << r.kbps;
  // The round trip is given in microseconds. A short one keeps one decimal, so 1234 shows as 1.2
  // ms, while 12600 is rounded to 13 ms; 0 shows nothing.
  EXPECT_EQ(rtt_text(1234), u" \u00b7 1.2 ms");
  EXPECT_EQ(rtt_text(12600), u" \u00b7 13 ms");
  EXPECT_EQ(rtt_text(0), u"");
}

// The cases fit blocks of 0x10 per item. Resolutions run from 0x1000 to 0x13F0, so 0x13F0 is
// (0x13F0 - 0x1000) / 0x10 = 63 and 0x1400 is past the block. Frame rates start at 0x2000,
// bitrates at 0x3000 and screens to show at 0x5100. Ids outside every block, such as 0x0FF0,
// 0x40D0, 0x5240 and 0xF060, read back as None.
TEST(MenuCommands, IdsReadBackIncludingStaleOnes) {
  struct Case {
    uint32_t id;
    CommandKind kind;
    int index;
  } cases[] = {
      {0x0FF0, CommandKind::None, 0},       {0x1000, CommandKind::Resolution, 0},
      {0x13F0, CommandKind::Resolution, 63}, {0x1400, CommandKind::None, 0},
      {0x2020, CommandKind::FrameRate, 2},  {0x3070, CommandKind::Bitrate, 7},
      {0x40A0, CommandKind::Single, 0},     {0x40D0, CommandKind::None, 0},
      {0x5000, CommandKind::Single, 0},     {0x5130, CommandKind::ShowScreen, 3},
      {0x5200, CommandKind::RemoveScreen, 0}, {0x5240, CommandKind::None, 0},
      {0xF060, CommandKind::None, 0},
  };
  for (const auto &c : cases) {
    auto ref = classify_command(c.id);
    EXPECT_EQ(ref.kind, c.kind) << std::hex << c.id;
    EXPECT_EQ(ref.index, c.index) << std::hex << c.id;
  }
}

}  // namespace
