// What the user types and does with the mouse in the viewer's window reaches
// the host in order, once each: the host's input log against xdotool's actions.
#include <tesk.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "acceptance/acceptance_harness.h"

namespace zz_accept {
namespace {

// One input event as the host applied it.
struct HostInput {
  int kind, down, code, a, b;
  bool operator==(const HostInput &) const = default;
};
std::ostream &operator<<(std::ostream &os, const HostInput &e) {
  return os << "{kind " << e.kind << (e.down ? " down" : " up") << " code 0x" << std::hex << e.code << std::dec
            << " a " << e.a << " b " << e.b << "}";
}
HostInput key(int usage, bool down) { return {TESK_INPUT_KEY, down ? 1 : 0, usage, 0, 0}; }
HostInput button(int b, bool down) { return {TESK_INPUT_BUTTON, down ? 1 : 0, b, 0, 0}; }

// The host's input lines from index `from` on, with their sequence numbers.
std::vector<HostInput> inputs(HostRun &host, size_t from, std::vector<uint32_t> *seqs = nullptr) {
  std::vector<HostInput> out;
  const std::vector<std::string> lines = host.lines("input");
  for (size_t i = from; i < lines.size(); ++i) {
    auto f = zz_test::line_fields(lines[i]);
    out.push_back({std::stoi(f["kind"]), std::stoi(f["down"]), std::stoi(f["code"]), std::stoi(f["a"]),
                   std::stoi(f["b"])});
    if (seqs) seqs->push_back(uint32_t(zz_test::field_u64(f, "seq")));
  }
  return out;
}

// One absolute position as the host got it (0..65535 over the picture).
struct HostPosition {
  uint32_t seq;
  int x, y;
};
std::ostream &operator<<(std::ostream &os, const HostPosition &p) {
  return os << "#" << p.seq << " (" << p.x << "," << p.y << ")";
}

// The host's positions in the order they arrived.
std::vector<HostPosition> positions(HostRun &host) {
  std::vector<HostPosition> out;
  for (const std::string &l : host.lines("mouse_abs")) {
    auto f = zz_test::line_fields(l);
    out.push_back({uint32_t(zz_test::field_u64(f, "seq")), std::stoi(f["x"]), std::stoi(f["y"])});
  }
  return out;
}

TEST_F(Acceptance, KeysAndMouseActionsReachTheHostInOrderOnceEach) {
  ZZ_ACCEPTANCE_BEGIN(120000);
  constexpr int kStreamW = 320, kStreamH = 192;  // the test host's picture
  HostRun &host = start_host({"--pin-pairing", "60"});
  start_viewer({host.endpoint(), "--pin", host.pin});
  const std::string window = main_window(".*@ ", scaled(60000));
  ASSERT_FALSE(window.empty()) << "no streaming window";
  zz_test::xdotool({"windowactivate", "--sync", window});

  // Moves along the picture's diagonal, clear of the floating button at the
  // top: each arrives as the position of the pixel's centre over the picture,
  // and none arrives after a later one.
  const zz_test::WindowBox box = zz_test::window_box(window);
  const PictureRect pic = picture_rect(box.w, box.h, kStreamW, kStreamH);
  ASSERT_GT(pic.w, 0);
  const size_t positions_before = positions(host).size();
  size_t first_move = SIZE_MAX;  // where the first move's position arrived
  for (double t : {0.3, 0.5, 0.7, 0.9}) {
    const int x = int(pic.x + t * pic.w), y = int(pic.y + t * pic.h);
    zz_test::xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y)});
    const double want_x = (x - pic.x + 0.5) * 65536 / pic.w, want_y = (y - pic.y + 0.5) * 65536 / pic.h;
    // A pixel's worth either way: the viewer's picture rectangle is whole pixels.
    const double slack_x = 65536 / pic.w + 1, slack_y = 65536 / pic.h + 1;
    HostPosition last{0, -1, -1};
    EXPECT_TRUE(wait_until(
        [&] {
          const auto all = positions(host);
          if (all.size() > positions_before) last = all.back();
          const bool there = std::abs(last.x - want_x) <= slack_x && std::abs(last.y - want_y) <= slack_y;
          if (there && first_move == SIZE_MAX) first_move = all.size() - 1;
          return there;
        },
        scaled(5000)))
        << "at " << t << " of the diagonal the host has " << last << ", not " << want_x << "," << want_y;
  }
  // (Where the pointer was before may arrive late: the order counts from the first move.)
  const auto moved = positions(host);
  for (size_t i = first_move + 1; i < moved.size(); ++i) {
    EXPECT_GT(moved[i].seq, moved[i - 1].seq) << "sent out of order: " << moved[i - 1] << " then " << moved[i];
    EXPECT_TRUE(moved[i].x >= moved[i - 1].x && moved[i].y >= moved[i - 1].y)
        << "an older position came after a newer one: " << moved[i - 1] << " then " << moved[i];
  }

  // Keys, clicks and a wheel notch, one xdotool action after the other.
  const size_t before = host.lines("input").size();
  zz_test::xdotool({"type", "--delay", "30", "zavi"});
  zz_test::xdotool({"key", "Return"});
  zz_test::xdotool({"click", "1"});
  zz_test::xdotool({"key", "Tab"});
  zz_test::xdotool({"click", "3"});
  zz_test::xdotool({"click", "4"});
  zz_test::xdotool({"key", "BackSpace"});
  const std::vector<HostInput> expected = {
      key(0x1D, true), key(0x1D, false), key(0x04, true), key(0x04, false),  // z a
      key(0x19, true), key(0x19, false), key(0x0C, true), key(0x0C, false),  // v i
      key(0x28, true), key(0x28, false),                                     // Return
      button(1, true), button(1, false),                                     // left
      key(0x2B, true), key(0x2B, false),                                     // Tab
      button(2, true), button(2, false),                                     // right
      {TESK_INPUT_WHEEL, 0, 0, 0, 120},                                      // one notch up
      key(0x2A, true), key(0x2A, false),                                     // BackSpace
  };
  EXPECT_TRUE(wait_until([&] { return inputs(host, before).size() >= expected.size(); }, scaled(10000)));
  // Anything sent twice would show by now.
  wait_until([] { return false; }, 500 * slowdown());
  std::vector<uint32_t> seqs;
  EXPECT_EQ(inputs(host, before, &seqs), expected);
  for (size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[i - 1] + 1) << "sequence numbers skip";
  EXPECT_EQ(quit_viewer(window), 0);
}

}  // namespace
}  // namespace zz_accept
