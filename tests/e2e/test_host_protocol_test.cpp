// The test host speaks the viewer protocol: driven here by a bare client
// connection object, so that the host's own answers are checked apart from
// the viewer's network client.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <tesk.h>

#include "e2e/child_process.h"
#include "support/fixtures/fixture_common.h"

namespace zz_test {
namespace {

using zz_fixture::au_digest;

std::string key_hex(const uint8_t *k) {
  std::string s(65, '\0');
  tesk_hex_encode(s.data(), k, 32);
  s.resize(64);
  return s;
}

// One client connection object on its own socket, pumped by the test.
class BareViewer {
 public:
  // Connects in fixed order: parse the host address, open a UDP socket, create a client that pins
  // the given host key and uses no relay servers, add the host as the only candidate and start
  // connecting. It returns false at the first failing step. Because cfg.user is this, the object
  // must stay at one address while the client lives. Success means pump saw SESSION_UP within 1000
  // rounds of up to 5 ms each, about 5 s.
  bool connect(const std::string &host_port, const std::string &host_key_hex, const tesk_keypair &id) {
    tesk_rv_endpoint host{};
    if (tesk_addr_parse(&host, host_port.c_str(), 0) != 0) return false;
    sock_ = tesk_udp_open(4, nullptr, 0);
    tesk_client_config cfg{};
    cfg.identity = id;
    cfg.name = "bare viewer";
    // A captureless lambda converts to the plain callback; the user pointer recovers this viewer,
    // so every datagram the client emits leaves through sock_.
    cfg.send = [](void *u, const tesk_rv_endpoint *to, const uint8_t *d, size_t n) {
      tesk_udp_send(static_cast<BareViewer *>(u)->sock_, to, d, int(n));
    };
    cfg.user = this;
    cfg.has_host_key = 1;
    if (zz_fixture::read_key_hex(host_key_hex, cfg.host_key) != 0) return false;
    cfg.relay_mode = TESK_RELAY_NO_SERVERS;
    client_ = tesk_client_create(&cfg);
    if (!client_ || tesk_client_add_candidate(client_, &host, 0) != 0 || tesk_client_connect(client_) != 0) return false;
    // Each round waits at most 5 ms, so a host that never answers costs roughly 5 s, not a hang.
    for (int i = 0; i < 1000 && !session_; ++i) pump(5);
    return session_ != 0;
  }
  // The socket is closed only if tesk_udp_open set it; sock_ starts as TESK_INVALID_SOCKET.
  ~BareViewer() {
    tesk_client_destroy(client_);
    if (sock_ != TESK_INVALID_SOCKET) tesk_udp_close(sock_);
  }
  // Waits up to wait_ms, hands every opened packet to on_packet.
  void pump(int wait_ms) {
    // Each call waits once for readability, then drains every queued datagram until recv returns
    // negative. Only packets the client reports as opened (return 1) reach on_packet. After that
    // it ticks the client, sends a keep-alive if one is due, and drains events. Only the first
    // SESSION_UP is recorded, so session_ and path_ stay fixed afterwards.
    tesk_udp_wait(&sock_, 1, wait_ms);
    uint8_t buf[2048], out[2048];
    for (;;) {
      tesk_rv_endpoint from{};
      const int n = tesk_udp_recv(sock_, buf, sizeof buf, &from);
      if (n < 0) break;
      size_t len = 0;
      tesk_recv_info info{};
      if (tesk_client_receive(client_, buf, size_t(n), &from, out, sizeof out, &len, &info) == 1 && on_packet)
        on_packet(out, len);
    }
    tesk_client_tick(client_);
    keep_alive();
    tesk_event ev;
    while (tesk_client_poll_event(client_, &ev))
      if (ev.type == TESK_EV_SESSION_UP && !session_) {
        session_ = ev.session_id;
        path_ = ev.path_kind;
      }
  }
  // Pumps until done() holds (true) or ms pass (false): a loaded machine may be slow.
  bool pump_until(const std::function<bool()> &done, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      pump(1);
    }
    return true;
  }
  // The client picks the destination and seals under session_, which is 0 until SESSION_UP. It
  // returns false when sealing yields no bytes or the UDP send fails.
  bool send(const uint8_t *plain, size_t len) {
    uint8_t out[2048];
    tesk_rv_endpoint to{};
    const size_t n = tesk_client_seal(client_, session_, plain, len, out, sizeof out, &to);
    return n && tesk_udp_send(sock_, &to, out, int(n)) == 0;
  }
  // Asks for at most 1920x1080 at fps on the given screen. The datagram limit comes from the path
  // kind recorded at SESSION_UP, so hello is only meaningful after connect succeeded.
  bool hello(uint8_t screen, uint8_t codec, uint16_t fps, bool audio) {
    tesk_hello h{};
    h.max_width = 1920;
    h.max_height = 1080;
    h.frame_rate = fps;
    h.max_datagram = uint16_t(tesk_path_max_datagram(path_));
    h.codec = codec;
    h.audio = audio ? 1 : 0;
    h.screen_index = screen;
    h.flag = 1;
    uint8_t out[TESK_HELLO_SIZE];
    tesk_header hdr{TESK_PKT_HELLO, 0, session_};
    return tesk_encode_hello(out, sizeof out, &hdr, &h) && send(out, sizeof out);
  }

  // Set by collect; runs on the caller's thread inside pump for every opened packet.
  std::function<void(const uint8_t *, size_t)> on_packet;
  uint32_t session_ = 0;
  int path_ = 0;
  // Pings of their own sequence numbers (from kKeepAliveSeq on) at this
  // interval, as a viewer keeps its stream alive; 0 = silent unless told.
  uint64_t keep_alive_us = 0;
  // collect drops pongs whose sequence is at or above this value, so keep-alive answers never mix
  // with the test's own pings, such as sequence 7.
  static constexpr uint32_t kKeepAliveSeq = 1000000;

 private:
  // With keep_alive_us at 500000, a ping goes out at most every 0.5 s, and only from inside pump.
  // Its sequences run 1000000, 1000001 and so on. next_keep_alive_ starts at 0, so the first ping
  // is sent on the first pump after the session is up.
  void keep_alive() {
    const uint64_t now = tesk_now_us();
    if (!session_ || !keep_alive_us || now < next_keep_alive_) return;
    next_keep_alive_ = now + keep_alive_us;
    tesk_ping ping{keep_alive_seq_++, now, 0};
    uint8_t buf[TESK_PING_SIZE];
    tesk_header h{TESK_PKT_PING, 0, session_};
    send(buf, tesk_encode_ping(buf, sizeof buf, &h, &ping));
  }
  uint64_t next_keep_alive_ = 0;
  uint32_t keep_alive_seq_ = kKeepAliveSeq;

  tesk_socket sock_ = TESK_INVALID_SOCKET;
  tesk_client *client_ = nullptr;
};

class TestHostProtocol : public ::testing::Test {
 protected:
  // Each call makes a new identity and passes its public key to --authorize, so only this viewer
  // is accepted. With --port 0 the host picks its own port. The port and key fields are read from
  // its first line starting with "host". An ASSERT failure returns from start at once, leaving
  // viewer null or unconnected. Tests that call start again after host.reset() replace both the
  // child and the viewer.
  void start(const std::vector<std::string> &extra) {
    ASSERT_EQ(tesk_keypair_generate(&id), 0);
    std::vector<std::string> argv = {ZZ_TEST_HOST, "--bind", "127.0.0.1", "--port", "0", "--max-seconds", "60",
                                     "--authorize", key_hex(id.public_key)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    host = std::make_unique<ChildProcess>(argv);
    std::string line;
    ASSERT_TRUE(host->wait_line("host", 10000, &line));
    auto f = line_fields(line);
    viewer = std::make_unique<BareViewer>();
    ASSERT_TRUE(viewer->connect("127.0.0.1:" + f["port"], f["key"], id));
    // A loaded machine may take seconds to encode what a test waits for: the
    // stream must not end meanwhile for want of a packet from the viewer.
    viewer->keep_alive_us = 500000;
  }
  // Host output is printed only when the test failed, after stopping the child so its lines are
  // complete.
  void TearDown() override {
    if (!HasFailure() || !host) return;
    host->stop();
    for (const auto &l : host->lines()) printf("host| %s\n", l.c_str());
  }
  // Matches the word followed by a space at the start of a line, so "cursor" does not match
  // "cursor_shape_sent". It returns an empty string when no line matches.
  std::string first_line_of(const std::string &word) {
    for (const auto &l : host->lines())
      if (l.rfind(word + " ", 0) == 0) return l;
    return "";
  }
  // Each matching line becomes a field map, in the order the host wrote the lines.
  std::vector<std::map<std::string, std::string>> lines_of(const std::string &word) {
    std::vector<std::map<std::string, std::string>> out;
    for (const auto &l : host->lines())
      if (l.rfind(word + " ", 0) == 0) out.push_back(line_fields(l));
    return out;
  }

  tesk_keypair id{};
  std::unique_ptr<ChildProcess> host;
  std::unique_ptr<BareViewer> viewer;
};

// Everything the viewer decoded, gathered by collect. frames and keys share frame numbers as keys,
// and pong_arrivals[i] is the local receive time of pongs[i].
struct Received {
  std::vector<tesk_hello_ack> acks;
  std::map<uint32_t, std::string> frames;  // frame number -> digest
  std::map<uint32_t, bool> keys;
  std::vector<tesk_ping> pongs;
  std::vector<uint64_t> pong_arrivals;
  std::vector<uint32_t> input_acks;
  std::vector<tesk_audio> audio;
  std::set<uint32_t> shape_ids;
  uint32_t cursor_positions = 0;
  uint32_t session_ends = 0;
};

// Installs a handler that sorts opened packets by header type and ignores unknown types and
// packets that fail to decode. got is captured by reference and must outlive every later pump. A
// frame's digest and key bit (flag bit 0) are stored so they can be compared with the host's "au"
// log lines.
void collect(BareViewer &v, tesk_reassembler *r, Received &got) {
  v.on_packet = [r, &got](const uint8_t *p, size_t len) {
    tesk_header h{};
    if (tesk_decode_header(p, len, &h) != 0) return;
    switch (h.type) {
      case TESK_PKT_HELLO_ACK: {
        tesk_hello_ack a{};
        if (tesk_decode_hello_ack(p, len, &a) == 0) got.acks.push_back(a);
        break;
      }
      case TESK_PKT_VIDEO_SHARD:
        // Only when push reports 1 are frames popped, and then every ready frame is popped.
        if (tesk_reassembler_push(r, p, len) == 1) {
          tesk_frame f;
          while (tesk_reassembler_pop(r, &f, nullptr) == 1) {
            got.frames[f.frame_number] = au_digest(f.data, f.size);
            got.keys[f.frame_number] = (f.flags & 1) != 0;
          }
        }
        break;
      case TESK_PKT_PONG: {
        tesk_ping pong{};
        if (tesk_decode_ping(p, len, &pong) == 0 && pong.sequence < BareViewer::kKeepAliveSeq) {
          got.pongs.push_back(pong);
          got.pong_arrivals.push_back(tesk_now_us());
        }
        break;
      }
      case TESK_PKT_INPUT_ACK: {
        uint32_t seq = 0;
        if (tesk_decode_u32_packet(p, len, &seq) == 0) got.input_acks.push_back(seq);
        break;
      }
      case TESK_PKT_AUDIO: {
        tesk_audio a{};
        const uint8_t *opus = nullptr;
        size_t n = 0;
        // Audio packets with an empty payload are not counted.
        if (tesk_decode_audio(p, len, &a, &opus, &n) == 0 && n > 0) got.audio.push_back(a);
        break;
      }
      case TESK_PKT_CURSOR_SHAPE: {
        tesk_cursor_shape cs{};
        const uint8_t *chunk = nullptr;
        size_t n = 0;
        if (tesk_decode_cursor_shape(p, len, &cs, &chunk, &n) == 0) got.shape_ids.insert(cs.shape_id);
        break;
      }
      case TESK_PKT_CURSOR_POS:
        ++got.cursor_positions;
        break;
      case TESK_PKT_SESSION_END:
        ++got.session_ends;
        break;
    }
  };
}

TEST_F(TestHostProtocol, AnswersHelloAndStreamsCodedVideoToneCursorAndInputAcks) {
  // Runs the whole exchange twice, codec id 2 then 1, each time against a fresh host: codec[0] -
  // '0' gives the numeric id.
  for (const char *codec : {"2", "1"}) {
    SCOPED_TRACE(codec[0] == '2' ? "H.264" : "HEVC");
    host.reset();
    // The host's clock runs 5000000 us, 5 s, ahead of ours; the pong and audio checks below depend
    // on that offset.
    start({"--video-frames", "40", "--keyint", "30", "--clock-offset-us", "5000000"});
    tesk_reassembler *r = tesk_reassembler_create(1 << 24);
    Received got;
    collect(*viewer, r, got);
    ASSERT_TRUE(viewer->hello(0, uint8_t(codec[0] - '0'), 200, true));
    ASSERT_TRUE(viewer->pump_until([&] { return !got.acks.empty(); }));

    // The answer: accepted, the codec asked for, the largest plain payload of the path.
    ASSERT_EQ(got.acks.size(), 1u);
    EXPECT_EQ(got.acks[0].status, TESK_HELLO_OK);
    EXPECT_EQ(got.acks[0].codec, codec[0] - '0');
    // The ack reports the usable payload of the path, not the datagram size the hello sent.
    EXPECT_EQ(got.acks[0].max_datagram, tesk_path_payload(viewer->path_));
    EXPECT_EQ(got.acks[0].frame_rate, 200);

    // A ping is answered with the host's clock, 5 s ahead.
    tesk_ping ping{7, tesk_now_us(), 0};
    uint8_t buf[64];
    tesk_header ph{TESK_PKT_PING, 0, viewer->session_};
    ASSERT_TRUE(viewer->send(buf, tesk_encode_ping(buf, sizeof buf, &ph, &ping)));
    // Input: three key events in one packet, then the same packet again.
    tesk_input_event ev[3] = {{TESK_INPUT_KEY, 1, 4, 0, 0}, {TESK_INPUT_KEY, 0, 4, 0, 0}, {TESK_INPUT_MOTION, 0, 0, 5, -3}};
    tesk_header ih{TESK_PKT_INPUT, 0, viewer->session_};
    const size_t in_len = tesk_encode_input(buf, sizeof buf, &ih, 1, ev, 3);
    ASSERT_TRUE(viewer->send(buf, in_len));
    ASSERT_TRUE(viewer->send(buf, in_len));
    // A keyframe request makes the next frame an IDR.
    tesk_header kh{TESK_PKT_KEYFRAME_REQUEST, 0, viewer->session_};
    ASSERT_TRUE(viewer->send(buf, tesk_encode_header(buf, sizeof buf, &kh)));
    // Waits for all 40 frames from --video-frames and for the pong.
    ASSERT_TRUE(viewer->pump_until([&] { return got.frames.size() == 40 && !got.pongs.empty(); }));
    ASSERT_TRUE(host->wait_line("video_sent", 5000));
    tesk_reassembler_destroy(r);

    ASSERT_EQ(got.pongs.size(), 1u);
    EXPECT_EQ(got.pongs[0].sequence, 7u);
    // The host's reply time lies between our send and receive times, 5 s on.
    EXPECT_GE(got.pongs[0].reply_time_us, ping.send_time_us + 5000000);
    EXPECT_LE(got.pongs[0].reply_time_us, got.pong_arrivals[0] + 5000000);
    ASSERT_FALSE(got.input_acks.empty());
    EXPECT_EQ(got.input_acks.back(), 3u);
    EXPECT_EQ(lines_of("input").size(), 3u) << "each event once";
    EXPECT_EQ(lines_of("keyframe_request").size(), 1u);

    // Every access unit arrived as the host logged it; the first frame, the
    // one after the request and at least every 30th are IDRs.
    auto aus = lines_of("au");
    ASSERT_EQ(aus.size(), 40u);
    ASSERT_EQ(got.frames.size(), 40u);
    uint32_t last_key = 0;
    for (auto &a : aus) {
      const uint32_t n = uint32_t(field_u64(a, "n"));
      EXPECT_EQ(got.frames[n], a["digest"]) << n;
      EXPECT_EQ(got.keys[n], a["key"] == "1") << n;
      if (a["key"] == "1") last_key = n;
      // With --keyint 30, no frame may be more than 30 past the latest key. For example, a key at
      // 0 allows frames up to 30 before another key is required.
      EXPECT_LE(n - last_key, 30u) << n;
    }
    EXPECT_TRUE(got.keys[0]);
    // The host logs the frame number at which the request arrived, and that frame must be a key.
    const uint32_t asked_at = uint32_t(field_u64(lines_of("keyframe_request")[0], "frame"));
    EXPECT_TRUE(got.keys[asked_at]) << asked_at;

    // The tone: 10 ms packets, consecutive, stamped with the host's clock.
    ASSERT_GT(got.audio.size(), 10u);
    for (size_t i = 1; i < got.audio.size(); ++i) {
      ASSERT_GT(got.audio[i].sequence, got.audio[i - 1].sequence);
      // Sequences may skip, but capture times must keep 10 ms per step. For example, a jump from 4
      // to 6 must be 20000 us apart.
      EXPECT_EQ(got.audio[i].capture_us - got.audio[i - 1].capture_us,
                10000u * (got.audio[i].sequence - got.audio[i - 1].sequence));
    }
    // The first audio capture time runs at least 4 s ahead of our ping: the 5 s offset less 1 s of
    // slack.
    EXPECT_GE(int64_t(got.audio[0].capture_us) - int64_t(ping.send_time_us), 4000000);
    EXPECT_TRUE(got.shape_ids.count(1));
    EXPECT_GT(got.cursor_positions, 0u);
  }
}

TEST_F(TestHostProtocol, ScreensItLacksAreBusyAndTheStatusOptionAnswersEveryHello) {
  // With two screens, index 3 is absent. The answer must be none of OK, REJECTED or INCOMPATIBLE,
  // while index 1 is accepted.
  start({"--screens", "2"});
  Received got;
  tesk_reassembler *r = tesk_reassembler_create(1 << 24);
  collect(*viewer, r, got);
  ASSERT_TRUE(viewer->hello(3, TESK_CODEC_H264, 30, false));
  ASSERT_TRUE(viewer->pump_until([&] { return !got.acks.empty(); }));
  EXPECT_NE(got.acks[0].status, TESK_HELLO_OK);
  EXPECT_NE(got.acks[0].status, TESK_HELLO_REJECTED);
  EXPECT_NE(got.acks[0].status, TESK_HELLO_INCOMPATIBLE);
  ASSERT_TRUE(viewer->hello(1, TESK_CODEC_H264, 30, false));
  ASSERT_TRUE(viewer->pump_until([&] { return got.acks.size() == 2; }));
  EXPECT_EQ(got.acks[1].status, TESK_HELLO_OK);
  tesk_reassembler_destroy(r);

  // Each --hello-status option forces its status on a plain hello for screen 0, against a fresh
  // host and viewer.
  for (auto [option, status] : {std::pair{"reject", TESK_HELLO_REJECTED}, {"incompatible", TESK_HELLO_INCOMPATIBLE}}) {
    host.reset();
    start({"--hello-status", option});
    Received g2;
    collect(*viewer, nullptr, g2);
    ASSERT_TRUE(viewer->hello(0, TESK_CODEC_H264, 30, false));
    ASSERT_TRUE(viewer->pump_until([&] { return !g2.acks.empty(); })) << option;
    EXPECT_EQ(g2.acks[0].status, status) << option;
  }
}

TEST_F(TestHostProtocol, CommandsOnStandardInputEndTheSessionAndMoveTheCursor) {
  // The host holds back cursor shapes until one is requested; the viewer first waits for more than
  // one cursor position so that streaming is known to be running.
  start({"--withhold-shapes"});
  Received got;
  tesk_reassembler *r = tesk_reassembler_create(1 << 24);
  collect(*viewer, r, got);
  ASSERT_TRUE(viewer->hello(0, TESK_CODEC_H264, 30, false));
  ASSERT_TRUE(viewer->pump_until([&] { return got.cursor_positions > 1; }));
  EXPECT_TRUE(got.shape_ids.empty()) << "withheld until asked for";
  // A command on the host's standard input; the host echoes a "cursor" line once it is applied.
  ASSERT_TRUE(host->write_line("cursor 100 200 2 1"));
  ASSERT_TRUE(host->wait_line("cursor", 10000));
  uint8_t buf[16];
  tesk_header rh{TESK_PKT_CURSOR_SHAPE_REQUEST, 0, viewer->session_};
  // Requests shape id 2 by number. The host then logs how many chunks the shape took, and the
  // check below wants more than 100.
  ASSERT_TRUE(viewer->send(buf, tesk_encode_u32_packet(buf, sizeof buf, &rh, 2)));
  EXPECT_TRUE(viewer->pump_until([&] { return got.shape_ids.count(2) > 0; }));
  ASSERT_TRUE(host->wait_line("cursor_shape_sent", 10000));
  auto sent = line_fields(first_line_of("cursor_shape_sent"));
  EXPECT_GT(field_u64(sent, "chunks"), 100u) << "a 256x256 shape takes many chunks";
  // "end 0" on standard input makes the host send SESSION_END and log "session_end".
  ASSERT_TRUE(host->write_line("end 0"));
  ASSERT_TRUE(host->wait_line("session_end", 10000));
  EXPECT_TRUE(viewer->pump_until([&] { return got.session_ends > 0; }));
  tesk_reassembler_destroy(r);
}

// A viewer too busy to send for a while must hear that its stream is gone: its
// own loss timer never fires while the host keeps answering its late pings.
TEST_F(TestHostProtocol, AViewerThatFallsSilentIsToldItsStreamEnded) {
  start({});
  // Keep-alives are turned off, so after the hello the viewer sends nothing more. The host must
  // then end the stream on its own, logging "silent" as the reason within the 30 s wait.
  viewer->keep_alive_us = 0;
  Received got;
  tesk_reassembler *r = tesk_reassembler_create(1 << 24);
  collect(*viewer, r, got);
  ASSERT_TRUE(viewer->hello(0, TESK_CODEC_H264, 30, false));
  ASSERT_TRUE(viewer->pump_until([&] { return !got.frames.empty(); }));
  // From here the viewer only listens.
  EXPECT_TRUE(viewer->pump_until([&] { return got.session_ends > 0; }, 30000)) << "no SESSION_END for the silent stream";
  ASSERT_TRUE(host->wait_line("stream_end", 10000));
  EXPECT_EQ(line_fields(first_line_of("stream_end"))["why"], "silent");
  tesk_reassembler_destroy(r);
}

// --help (or -h) prints the options and exits without starting a host; an
// unknown option is refused before one starts. A value that looks like -h is
// a value, as the options are read.
TEST(TestHostOptions, HelpPrintsTheUsageAndAnUnknownOptionIsRefusedWithoutStartingAHost) {
  // Expected exit code, whether a line starts with "usage: test_host", and whether a line starts
  // with "host key=".
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    bool usage;
    bool host_started;
  };
  // -h is honoured even after other options. An unknown option exits 2 before any host line. After
  // --lan-name, -h is taken as its value, so the host starts and, with --max-seconds 0, exits 0.
  const std::vector<Case> cases = {
      {{"--help"}, 0, true, false},
      {{"--port", "0", "-h"}, 0, true, false},
      {{"--port", "0", "--no-such-option", "1"}, 2, false, false},
      {{"--lan-name", "-h", "--max-seconds", "0"}, 0, false, true},
  };
  for (const Case &c : cases) {
    std::string trace;
    for (const std::string &a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    std::vector<std::string> argv{ZZ_TEST_HOST};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess p(argv);
    // The child gets no standard input, and its exit code is awaited for up to 30 s.
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(30000), c.exit_code);
    bool usage = false, host = false;
    for (const std::string &l : p.lines()) {
      usage = usage || l.rfind("usage: test_host", 0) == 0;
      host = host || l.rfind("host key=", 0) == 0;
    }
    EXPECT_EQ(usage, c.usage);
    EXPECT_EQ(host, c.host_started);
  }
}

}  // namespace
}  // namespace zz_test
