// Keyboard, mouse and clipboard end to end: the test host, and a window with a
// connection link, a network client and an input handler on a private X
// server; xdotool and xclip act as the user, the host's log is what arrived.
#include <gtest/gtest.h>

#include <QWindow>

#include <tesk.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/connection/media_adapters.h"
#include "e2e/child_process.h"
#include "support/temp_home.h"
#include "session/clipboard/clipboard_sync.h"
#include "session/input/input_handler.h"
#include "session/link/conn_link.h"
#include "session/net/net_client.h"
#include "session_gui/x11_harness.h"
#include "support/sinks/frame_sink_fake.h"

namespace {

using namespace std::chrono_literals;
using zz_test::AppFirst;
using zz_test::button;
using zz_test::ChildProcess;
using zz_test::key;
using zz_test::kReleaseAll;
using zz_test::line_fields;
using zz_test::pump_until;
using zz_test::ScreenWindow;
using zz_test::SeenInput;
using zz_test::wheel;
using zz_test::xclip;
using zz_test::xdotool;

// The whole window is video.
class WholeWindow : public ContentView {
 public:
  explicit WholeWindow(QWindow *w) : w_(w) {}
  ContentGeometry content_geometry() const override {
    return {0, 0, w_->width(), w_->height(), 320, 192};
  }

 private:
  QWindow *w_;
};

std::string key_hex(const uint8_t *k) {
  std::string s(65, '\0');
  tesk_hex_encode(s.data(), k, 32);
  s.resize(64);
  return s;
}

class SessionX11 : public ::testing::Test, private AppFirst {
 protected:
  void SetUp() override {
    ASSERT_EQ(tesk_keypair_generate(&id), 0);
    host = std::make_unique<ChildProcess>(std::vector<std::string>{
        ZZ_TEST_HOST, "--bind", "127.0.0.1", "--port", "0", "--max-seconds", "60", "--authorize",
        key_hex(id.public_key)});
    std::string line;
    ASSERT_TRUE(host->wait_line("host", 10000, &line));
    auto f = line_fields(line);
    LinkOptions lo;
    lo.identity = id;
    lo.own_name = "input test";
    ASSERT_EQ(tesk_hex_decode(lo.host_key, 32, f["key"].c_str()), 0);
    Candidate c;
    ASSERT_EQ(tesk_addr_parse(&c.endpoint, ("127.0.0.1:" + f["port"]).c_str(), 0), 0);
    c.cls = 1;
    lo.candidates.push_back(c);
    lo.relay_allowed = false;
    std::u16string err;
    ASSERT_TRUE(link.open(lo, &err));
    NetOptions no;
    no.link = &link;
    no.owns_socket = true;
    no.codec = TESK_CODEC_H264;
    no.audio = false;
    no.fps = 30;
    client.set_clipboard(clipboard_sink());
    // A pipeline that decodes nothing and shows every picture at once.
    frames.holds_presents = false;
    frames.width = 320;
    frames.height = 192;
    ASSERT_TRUE(client.start(platform::Mailbox::to_function([](uint32_t, intptr_t, intptr_t) {}), &frames, nullptr,
                             nullptr, no, &err));
    ASSERT_TRUE(pump_until([&] { return client.stream_session() != 0; }, 15000ms)) << "no stream";

    window.handler = &handler;
    window.setGeometry(100, 100, 400, 300);
    window.show();
    handler.init(&window, &view, &sink, platform::Mailbox::to_function([](uint32_t, intptr_t, intptr_t) {}));
    window.requestActivate();
    ASSERT_TRUE(pump_until([&] { return window.isExposed() && handler.focused(); }));
    pump_until([] { return false; }, 200ms);
  }
  void TearDown() override {
    handler.shutdown();
    client.stop();
    link.close();
    if (HasFailure()) {
      host->stop();
      for (const auto &l : host->lines()) printf("host| %s\n", l.c_str());
    }
  }
  virtual ClipboardSink *clipboard_sink() { return nullptr; }

  // The input events the host applied since the last call, waiting for count of them.
  std::vector<SeenInput> host_inputs(size_t count) {
    std::vector<SeenInput> out;
    std::string line;
    while (out.size() < count) {
      bool got = false;
      // Keep the GUI thread turning while the host's lines come in.
      pump_until([&] { return (got = host->wait_line("input", 1, &line)); }, 5000ms);
      if (!got) break;
      auto f = line_fields(line);
      out.push_back({std::stoi(f["kind"]), std::stoi(f["code"]), std::stoi(f["down"]) != 0, std::stoi(f["a"]),
                     std::stoi(f["b"])});
    }
    return out;
  }
  std::vector<std::pair<int, int>> host_positions() {
    std::vector<std::pair<int, int>> out;
    std::string line;
    while (host->wait_line("mouse_abs", 1, &line)) {
      auto f = line_fields(line);
      out.emplace_back(std::stoi(f["x"]), std::stoi(f["y"]));
    }
    return out;
  }

  tesk_keypair id{};
  std::unique_ptr<ChildProcess> host;
  ConnLink link;
  NetClient client;
  zz_test::FakeFrameSink frames;
  ScreenWindow window;
  WholeWindow view{&window};
  NetInputSink sink{&client};
  InputHandler handler;
};

TEST_F(SessionX11, KeysMouseAndFocusLossReachTheHostAsHidEvents) {
  struct Case {
    const char *keys;
    std::vector<int> usages;  // pressed in this order, released in any
  } cases[] = {
      {"a", {0x04}}, {"shift+z", {0xE1, 0x1D}}, {"ctrl+alt+Delete", {0xE0, 0xE2, 0x4C}}, {"KP_Enter", {0x58}},
      {"Super_L", {0xE3}}, {"XF86AudioMute", {0x7F}}, {"Pause", {0x48}},
  };
  for (const auto &c : cases) {
    xdotool({"key", c.keys});
    const std::vector<SeenInput> got = host_inputs(2 * c.usages.size());
    ASSERT_EQ(got.size(), 2 * c.usages.size()) << c.keys;
    zz_test::expect_chord(got, c.keys, c.usages);
  }

  // Absolute positions: the last column of the window is the right edge.
  xdotool({"mousemove", "--window", QString::number(window.winId()), QString::number(window.width() - 1), "0"});
  std::vector<std::pair<int, int>> pos;
  ASSERT_TRUE(pump_until([&] {
    for (auto p : host_positions()) pos.push_back(p);
    return !pos.empty();
  }));
  const int last_x = int((window.width() - 0.5) * 65536 / window.width());
  EXPECT_EQ(pos.back(), (std::pair<int, int>(last_x, int(0.5 * 65536 / window.height()))));

  for (const char *b : {"1", "3", "8", "9", "4", "7"}) xdotool({"click", b});
  EXPECT_EQ(host_inputs(10), (std::vector<SeenInput>{button(1, true), button(1, false), button(2, true),
                                                     button(2, false), button(4, true), button(4, false),
                                                     button(5, true), button(5, false), wheel(0, 120), wheel(120, 0)}));

  // Relative moves: the window is 400 wide for a stream 320 wide.
  handler.set_relative(true);
  xdotool({"mousemove_relative", "--", "50", "25"});
  int dx = 0, dy = 0;
  for (const auto &e : host_inputs(1)) {
    EXPECT_EQ(e.kind, TESK_INPUT_MOTION);
    dx += e.a;
    dy += e.b;
  }
  EXPECT_EQ(dx, 40);
  EXPECT_EQ(dy, 20);
  handler.set_relative(false);

  // A key held while the focus moves away is released by the host.
  xdotool({"keydown", "shift"});
  EXPECT_EQ(host_inputs(1), std::vector<SeenInput>{key(0xE1, true)});
  QWindow other;
  other.setGeometry(600, 100, 200, 200);
  other.show();
  ASSERT_TRUE(pump_until([&] { return other.isExposed(); }));
  xdotool({"windowactivate", "--sync", QString::number(other.winId())});
  xdotool({"keyup", "shift"});
  EXPECT_EQ(host_inputs(1), std::vector<SeenInput>{kReleaseAll});
}

}  // namespace

namespace {

// The same session with the process's clipboard sync on the main screen.
class SessionClipboardX11 : public SessionX11 {
 protected:
  ClipboardSink *clipboard_sink() override { return &sync; }
  QByteArray paste() { return xclip({"-o"}); }
  zz_test::TempHome home;  // client.ini of this test alone
  ClipboardSyncSink sync{client_clipboard()};  // after home: the sync reads its setting there
};

TEST_F(SessionClipboardX11, CopiesGoToTheHostWithLfAndHostItemsArePastableWithoutEcho) {
  EXPECT_EQ(zz_test::run_tool("xclip", {"-selection", "clipboard", "-i"}, "one\r\ntwo").exit_code, 0);
  std::string line;
  ASSERT_TRUE(pump_until([&] { return host->wait_line("clip_recv", 1, &line); }, 10000ms));
  auto f = line_fields(line);
  EXPECT_EQ(f["kind"], "1");
  EXPECT_EQ(f["bytes"], "7");  // "one\ntwo"
  EXPECT_EQ(f["text"], "one_two");

  ASSERT_TRUE(host->write_line("clip from the host"));
  QByteArray pasted;
  EXPECT_TRUE(pump_until([&] { return (pasted = paste()) == "from the host"; }, 10000ms)) << pasted.toStdString();
  pump_until([] { return false; }, 500ms);
  EXPECT_FALSE(host->wait_line("clip_recv", 1, &line)) << "echoed: " << line;
}

}  // namespace
