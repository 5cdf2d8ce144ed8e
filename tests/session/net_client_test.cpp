// The network client's stream logic on a fake clock, with a scripted link and
// recording sinks: HELLO cadence and answers, loss and renewal, path changes,
// video frames with losses, cursor shapes, input, audio times and stopping.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "session/net/frame_shedding.h"
#include "session/net/net_client.h"
#include "session/net_fakes.h"
#include "support/fakes.h"

namespace zz_test {
namespace {

// Every packet these tests build carries this session. A packet with any other session id counts
// as another session's, as the timeout test shows.
constexpr uint32_t kLinkSession = 0x5E55;

class NetClientOnFakeClock : public ::testing::Test {
 protected:
  // start_unthreaded runs no thread of its own: nothing happens until a test calls pass or
  // handle_packet with the fake clock's time.
  void start(uint8_t screen = 0) {
    opt.link = &link;
    opt.screen = screen;
    opt.codec = TESK_CODEC_H264;
    opt.fps = 60;
    opt.display_name = u"Desk";
    std::u16string err;
    ASSERT_TRUE(client.start_unthreaded(mailbox, &video, &audio, &cursor, opt, &err)) << std::string(err.begin(), err.end());
  }
  uint64_t now() const { return clock.now(); }
  // Runs passes every step_us for us.
  void run(uint64_t us, uint64_t step_us = 1000) {
    for (uint64_t t = 0; t < us; t += step_us) {
      clock.advance_us(step_us);
      client.pass(now());
    }
  }
  void give_session(int kind = TESK_PATH_LAN) {
    client.link_session(kLinkSession, kind);
    // The pass right after the session arrives is what sends the first HELLO at once.
    client.pass(now());
  }
  void hello_ack(uint8_t status, uint16_t datagram = 1376, uint16_t w = 320, uint16_t h = 192, uint32_t kbps = 2000) {
    // The defaults describe an answer that fits a LAN path: 320x192 with a 1376-byte datagram,
    // below the 1400 the client asks for.
    tesk_hello_ack a{status, TESK_CODEC_H264, w, h, 60, datagram, kbps, 2};
    uint8_t buf[TESK_HELLO_ACK_SIZE];
    tesk_header hdr{TESK_PKT_HELLO_ACK, 0, kLinkSession};
    client.handle_packet(buf, tesk_encode_hello_ack(buf, sizeof buf, &hdr, &a), now());
  }
  void streaming() {
    start();
    give_session();
    hello_ack(TESK_HELLO_OK);
    ASSERT_EQ(client.stream_session(), kLinkSession);
  }
  void header_only(uint8_t type, uint32_t session = kLinkSession) {
    uint8_t buf[TESK_HEADER_SIZE];
    tesk_header h{type, 0, session};
    client.handle_packet(buf, tesk_encode_header(buf, sizeof buf, &h), now());
  }
  // One ping answered 2 ms later by a host whose clock runs offset µs ahead:
  // the clock sync holds from then on.
  void sync_clock(int64_t offset) {
    // run(1000) lets the client send at least one PING, and the last one sent is the one answered.
    run(1000);
    const auto pings = link.of_type(TESK_PKT_PING);
    ASSERT_FALSE(pings.empty());
    tesk_ping ping{};
    ASSERT_EQ(tesk_decode_ping(pings.back().bytes.data(), pings.back().bytes.size(), &ping), 0);
    clock.advance_ms(1);
    // The host stamps its reply 1 ms after the ping left and the pong lands 1 ms later. That is a
    // 2 ms round trip, so the sync is off by at most 1 ms, the bound the audio test checks.
    ping.reply_time_us = uint64_t(int64_t(now()) + offset);
    clock.advance_ms(1);
    uint8_t buf[64];
    tesk_header ph{TESK_PKT_PONG, 0, kLinkSession};
    client.handle_packet(buf, tesk_encode_pong(buf, sizeof buf, &ph, &ping), now());
  }
  size_t messages_of(uint32_t m) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (uint32_t x : messages) n += x == m;
    return n;
  }
  std::vector<tesk_hello> hellos() {
    std::vector<tesk_hello> out;
    for (const auto &p : link.of_type(TESK_PKT_HELLO)) {
      tesk_hello h{};
      EXPECT_EQ(tesk_decode_hello(p.bytes.data(), p.bytes.size(), &h), 0);
      out.push_back(h);
    }
    return out;
  }

  // The clock starts at 10 s, so times such as now() - 40000 in the backlog test stay positive.
  FakeClock clock{10000000};
  ScriptedLink link;
  FakeFrameSink video;
  RecordingAudioSink audio;
  SimpleCursorSink cursor;
  std::mutex mutex;
  std::vector<uint32_t> messages;
  // Only message ids are kept. The mutex guards messages for messages_of.
  platform::MailboxPtr mailbox = platform::Mailbox::to_function([this](uint32_t m, intptr_t, intptr_t) {
    std::lock_guard<std::mutex> lock(mutex);
    messages.push_back(m);
  });
  NetOptions opt;
  NetClient client;
};

TEST_F(NetClientOnFakeClock, WaitsWithAConnectingTextThenHellosEvery250msOnceASessionArrives) {
  start();
  EXPECT_EQ(client.status_text(), u"Connecting to Desk\u2026");
  EXPECT_EQ(link.wants, std::vector<bool>{false});
  EXPECT_TRUE(hellos().empty());
  give_session();
  EXPECT_EQ(client.status_text(), u"Connected (LAN). Starting the stream\u2026");
  // run ends at +999 ms, just short of the fifth HELLO at 1000 ms.
  run(999000);
  const auto h = hellos();
  ASSERT_EQ(h.size(), 4u) << "at 0, 250, 500 and 750 ms";
  EXPECT_EQ(h[0].max_datagram, 1400);
  EXPECT_EQ(h[0].codec, TESK_CODEC_H264);
  EXPECT_EQ(h[0].audio, 1);
  EXPECT_EQ(h[0].flag, 1);
  for (const auto &p : link.of_type(TESK_PKT_HELLO)) EXPECT_EQ(p.session, kLinkSession);
}

TEST_F(NetClientOnFakeClock, BusyAnswersSlowTheHellosToOneASecondAndShowTheirTextOnce) {
  start();
  give_session();
  // Status 2 is the busy answer, as the text checked below shows.
  hello_ack(2);
  const size_t statuses = messages_of(platform::kMsgStatus);
  EXPECT_EQ(client.status_text(), u"The host is busy with another client. Retrying\u2026");
  run(500000);
  hello_ack(2);  // a second busy answer changes nothing
  // The same text again posts no new status message.
  EXPECT_EQ(messages_of(platform::kMsgStatus), statuses);
  // 500 ms plus 2,499 ms ends at 2,999 ms, so the HELLOs at 1 s and 2 s are sent and the one at 3
  // s is not.
  run(2499000);
  EXPECT_EQ(hellos().size(), 1u + 2u) << "the first, then at 1 s and 2 s";
  // Accepted after all; a later loss brings the 250 ms cadence back.
  hello_ack(TESK_HELLO_OK);
  ASSERT_EQ(client.state_for_tests(), NetClient::kStreaming);
  header_only(TESK_PKT_SESSION_END);
  const size_t before = hellos().size();
  give_session();
  run(999000);
  // Four HELLOs in 999 ms means the 250 ms cadence is back, not the busy 1 s one.
  EXPECT_EQ(hellos().size() - before, 4u);
}

TEST_F(NetClientOnFakeClock, RejectionAndIncompatibilityAreFatal) {
  struct Case {
    uint8_t status;
    const char16_t *text;
    bool not_paired;
  } cases[] = {{TESK_HELLO_REJECTED, u"The host rejected this PC. Remove it from the list and add it again.", true},
               {TESK_HELLO_INCOMPATIBLE, u"The host runs an incompatible ZaviZuviru version.", false}};
  // Each case gets its own client, link and mailbox, so the counts of HELLOs and fatal messages
  // start at zero.
  for (const Case &c : cases) {
    NetClient fresh;
    ScriptedLink l;
    opt.link = &l;
    std::vector<uint32_t> got;
    auto box = platform::Mailbox::to_function([&](uint32_t m, intptr_t, intptr_t) { got.push_back(m); });
    ASSERT_TRUE(fresh.start_unthreaded(box, &video, nullptr, nullptr, opt, nullptr));
    fresh.link_session(kLinkSession, TESK_PATH_LAN);
    fresh.pass(now());
    tesk_hello_ack a{c.status, TESK_CODEC_H264, 0, 0, 0, 0, 0, 0};
    uint8_t buf[TESK_HELLO_ACK_SIZE];
    tesk_header hdr{TESK_PKT_HELLO_ACK, 0, kLinkSession};
    fresh.handle_packet(buf, tesk_encode_hello_ack(buf, sizeof buf, &hdr, &a), now());
    EXPECT_EQ(fresh.status_text(), c.text);
    EXPECT_EQ(fresh.not_paired(), c.not_paired);
    EXPECT_EQ(fresh.state_for_tests(), NetClient::kStopped);
    EXPECT_EQ(std::count(got.begin(), got.end(), uint32_t(platform::kMsgFatal)), 1);
    const size_t sent = l.count(TESK_PKT_HELLO);
    // Two seconds of passes would hold several HELLOs at either cadence, yet none is sent.
    for (int i = 0; i < 2000; ++i) {
      clock.advance_ms(1);
      fresh.pass(now());
    }
    EXPECT_EQ(l.count(TESK_PKT_HELLO), sent) << "no more HELLOs once stopped";
    fresh.stop();
  }
}

TEST_F(NetClientOnFakeClock, AnAcceptedAnswerWithoutASizeKeepsWaiting) {
  start();
  give_session();
  // A width of 0 makes the answer unusable. The client stays waiting, and its HELLO at 250 ms
  // makes two.
  hello_ack(TESK_HELLO_OK, 1376, 0, 192);
  EXPECT_EQ(client.state_for_tests(), NetClient::kWaiting);
  run(300000);
  EXPECT_EQ(hellos().size(), 2u);
}

TEST_F(NetClientOnFakeClock, ThreeSecondsWithoutPacketsKeepTheStreamAndOneMoreMicrosecondLosesIt) {
  streaming();
  const StreamInfo info = client.stream_info();
  EXPECT_EQ(info.width, 320u);
  EXPECT_EQ(info.codec, uint32_t(TESK_CODEC_H264));
  EXPECT_EQ(client.status_text(), u"");
  // A packet of another session keeps nothing alive.
  run(1000000, 1000);
  // This packet is sent one second in, and the stream's packet clock still counts from the
  // HELLO_ACK.
  header_only(TESK_PKT_KEYFRAME_REQUEST, kLinkSession + 1);
  run(1999000, 1000);
  ASSERT_EQ(client.state_for_tests(), NetClient::kStreaming);
  // 1 s + 1,999 ms + 1 ms makes exactly 3,000,000 µs since the answer. The stream survives that
  // and is lost one microsecond later.
  clock.advance_us(1000);
  client.pass(now());
  ASSERT_EQ(client.state_for_tests(), NetClient::kStreaming) << "exactly 3,000,000 us";
  clock.advance_us(1);
  client.pass(now());
  EXPECT_EQ(client.state_for_tests(), NetClient::kWaiting);
  EXPECT_EQ(client.stream_session(), 0u);
  // The lost link session is handed back for renewal.
  EXPECT_EQ(link.renewed, std::vector<uint32_t>{kLinkSession});
  EXPECT_EQ(client.status_text(), u"Connection lost. Reconnecting\u2026");
}

TEST_F(NetClientOnFakeClock, SessionEndRenewsTheLinkSessionAndANewOneStartsAgain) {
  streaming();
  header_only(TESK_PKT_SESSION_END);
  EXPECT_EQ(client.stream_session(), 0u);
  EXPECT_EQ(link.renewed, std::vector<uint32_t>{kLinkSession});
  EXPECT_EQ(client.status_text(), u"The host ended the session. Waiting for it\u2026");
  const size_t before = hellos().size();
  run(500000);
  EXPECT_EQ(hellos().size(), before) << "no HELLO without a link session";
  give_session();
  // give_session's own pass sends the HELLO at once.
  EXPECT_EQ(hellos().size(), before + 1);
}

// Frames cut into shards by the host's packetizer, handed to the client.
class FrameFeeder {
 public:
  explicit FrameFeeder(NetClient &c) : client_(c), p_(tesk_packetizer_create(1376, 20, 2)) {}
  ~FrameFeeder() { tesk_packetizer_destroy(p_); }
  std::vector<uint8_t> frame(uint32_t n, bool key, uint64_t now, uint64_t capture = 0) {
    // Sizes vary with n (n = 0 gives 300 bytes, n = 4 gives 448) and every byte is n, so each
    // frame compares as distinct.
    std::vector<uint8_t> data(300 + n * 37 % 3000, uint8_t(n));
    tesk_frame_meta meta{n, uint8_t(key ? 1 : 0), capture, 800};
    struct Ctx {
      NetClient *c;
      uint64_t now;
    } ctx{&client_, now};
    // Each shard reaches handle_packet synchronously, and all are stamped with the same now.
    tesk_packetizer_send_frame(p_, kLinkSession, &meta, data.data(), data.size(),
                               [](void *u, const uint8_t *pkt, size_t len) {
                                 auto *x = static_cast<Ctx *>(u);
                                 x->c->handle_packet(pkt, len, x->now);
                               },
                               &ctx);
    return data;
  }

 private:
  NetClient &client_;
  tesk_packetizer *p_;
};

TEST_F(NetClientOnFakeClock, ALostFrameAsksForOneKeyframeAndSkipsUntilItArrives) {
  streaming();
  FrameFeeder feed(client);
  std::vector<std::vector<uint8_t>> sent;
  for (uint32_t n = 0; n < 3; ++n) sent.push_back(feed.frame(n, n == 0, now()));
  // Frame 3 never arrives; 4 and 5 are not key frames, 6 is.
  feed.frame(4, false, now());
  // Frame 4 arriving after frame 2 reveals that frame 3 was lost, which gives one keyframe
  // request.
  EXPECT_EQ(link.count(TESK_PKT_KEYFRAME_REQUEST), 1u);
  feed.frame(5, false, now());
  EXPECT_EQ(link.count(TESK_PKT_KEYFRAME_REQUEST), 1u) << "one request per loss";
  // 60 ms of passes cross the 50 ms repeat once.
  run(60000);
  EXPECT_EQ(link.count(TESK_PKT_KEYFRAME_REQUEST), 2u) << "repeated after 50 ms while waiting";
  sent.push_back(feed.frame(6, true, now()));
  run(200000);
  EXPECT_EQ(link.count(TESK_PKT_KEYFRAME_REQUEST), 2u);
  // Handed to the decoder were frames 0, 1, 2 and 6, which are sent[0] to sent[3]. Frames 4 and 5
  // were skipped.
  ASSERT_EQ(video.frames.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(video.frames[i], sent[i]) << i;

  // A decode error asks for a keyframe too, and frames wait for it.
  video.fail_next = true;
  feed.frame(7, false, now());
  EXPECT_EQ(link.count(TESK_PKT_KEYFRAME_REQUEST), 3u);
  feed.frame(8, false, now());
  // The five include frame 7, whose decode failed.
  EXPECT_EQ(video.frames.size(), 5u) << "frame 8 skipped";

  // The host hears about it in its statistics: 9 frame numbers, 7 completed.
  run(1000000);
  const auto stats = link.of_type(TESK_PKT_CLIENT_STATS);
  ASSERT_FALSE(stats.empty());
  tesk_client_stats cs{};
  ASSERT_EQ(tesk_decode_client_stats(stats[0].bytes.data(), stats[0].bytes.size(), &cs), 0);
  // Eight frames came whole: 0, 1, 2 and 4 to 8. Frame 3 was never fed.
  EXPECT_EQ(cs.frames_completed, 8u);
  EXPECT_EQ(cs.decode_time_us, 1500u);
}

TEST(FramePresentShedding, APresentWaitsOnlyForANewerFrameOrAFrameOlderThanOneInterval) {
  struct Case {
    bool newer_waiting;
    uint64_t age_us;
    uint32_t fps;
    bool waits;
  } cases[] = {
      {false, 16666, 60, false},  // exactly one interval old: shown
      {false, 16667, 60, true},   // older: a newer picture should win
      {true, 1000, 60, true},     // a newer complete frame waits
      {false, 0, 60, false},      // clock not synced: age unknown
      {false, 5000000, 0, false}, // rate unknown
      {false, 40000, 30, true},
      {false, 30000, 30, false},
      {false, UINT64_MAX, 1, true},
  };
  // The cases place one interval at 16,666 µs for 60 fps and 33,333 µs for 30 fps. A present waits
  // when a newer frame waits, or when the frame is strictly older than one interval. An age of 0
  // or a rate of 0 never waits.
  for (const Case &c : cases)
    EXPECT_EQ(frame_present_waits(c.newer_waiting, c.age_us, c.fps), c.waits)
        << c.newer_waiting << " " << c.age_us << " " << c.fps;
}

TEST_F(NetClientOnFakeClock, FramesThatKeepUpAreAllShownAndABacklogShowsOnlyItsNewestFrame) {
  streaming();
  const int64_t offset = 5000000;
  ASSERT_NO_FATAL_FAILURE(sync_clock(offset));
  // Stats are made visible so the overlay text checked at the end is drawn.
  client.set_stats_visible(true);
  FrameFeeder feed(client);
  // host_time gives the host clock's stamp for a capture ago_us before now, using the 5 s offset
  // the sync learnt.
  auto host_time = [&](uint64_t ago_us) { return uint64_t(int64_t(now() - ago_us) + offset); };

  // A viewer that keeps up: every frame a few ms after its capture, each
  // shown at once (the repair shards that follow each frame shed nothing).
  for (uint32_t n = 0; n < 10; ++n) {
    feed.frame(n, n == 0, now(), host_time(4000));
    EXPECT_EQ(video.presents, int(n + 1)) << n;
    // Four passes run 4 ms apart between frames, about 60 fps.
    run(16000, 4000);
  }
  // A backlog: frames read together, each 40 to 20 ms old. All are decoded,
  // none shown at once; the next pass shows the newest, the rest are skipped.
  for (uint32_t n = 10; n < 13; ++n) feed.frame(n, false, now(), host_time(40000 - (n - 10) * 10000));
  // Frames 10, 11 and 12 are 40, 30 and 20 ms old, each older than the 16,666 µs interval, so none
  // is presented when decoded.
  EXPECT_EQ(video.frames.size(), 13u) << "every frame decoded";
  EXPECT_EQ(video.presents, 10);
  client.pass(now());
  // This pass presents frame 12 alone and skips frames 10 and 11, which is the "Skipped 2" checked
  // below.
  EXPECT_EQ(video.presents, 11) << "the newest, when nothing newer came";
  // Caught up: shown at once again.
  feed.frame(13, false, now(), host_time(3000));
  EXPECT_EQ(video.presents, 12);

  run(250000);
  ASSERT_FALSE(video.overlays.empty());
  const std::u16string &text = video.overlays.back();
  EXPECT_NE(text.find(u"Skipped 2 "), std::u16string::npos) << std::string(text.begin(), text.end());
}

TEST_F(NetClientOnFakeClock, ADecodedSizeChangePostsStreamWhileStreamInfoKeepsTheAnswer) {
  streaming();
  const size_t streams = messages_of(platform::kMsgStream);
  FrameFeeder feed(client);
  // The fake decoder reports 640x360, unlike the 320x192 in the answer.
  video.width = 640;
  video.height = 360;
  feed.frame(0, true, now());
  EXPECT_EQ(messages_of(platform::kMsgStream), streams + 1);
  feed.frame(1, false, now());
  // A second frame of the same size posts nothing more.
  EXPECT_EQ(messages_of(platform::kMsgStream), streams + 1);
  EXPECT_EQ(client.stream_info().width, 320u);
}

TEST_F(NetClientOnFakeClock, APathShrinkAsksAgainAndAFittingAnswerRestartsTheStream) {
  streaming();
  const size_t before = hellos().size();
  // A direct path lowers the datagram the client asks for from 1400 to 1200.
  client.link_path(TESK_PATH_DIRECT);
  client.pass(now());
  ASSERT_EQ(hellos().size(), before + 1);
  EXPECT_EQ(hellos().back().max_datagram, 1200);
  // 1176 fits under 1200, so the answer is taken along with its new size.
  hello_ack(TESK_HELLO_OK, 1176, 640, 384);
  EXPECT_EQ(client.stream_info().width, 640u);
  EXPECT_EQ(video.inits.size(), 2u) << "a new size re-initialises the video";
  run(1000000);
  EXPECT_EQ(hellos().size(), before + 1) << "answered: no more HELLOs";
}

TEST_F(NetClientOnFakeClock, AHostWhoseAnswersNeverFitTheShrunkPathIsAskedOnlySoOften) {
  streaming();
  const size_t before = hellos().size();
  client.link_path(TESK_PATH_DIRECT);
  client.pass(now());
  // Answers that still do not fit the new path are ignored; the client asks
  // again every 250 ms, but not for ever, and the stream goes on.
  for (int i = 0; i < 20; ++i) {
    // 1376 exceeds the 1200 asked for, so each of these answers is ignored.
    hello_ack(TESK_HELLO_OK, 1376);
    // A key frame each round keeps packets coming: 20 rounds of 250 ms are 5 s, past the 3 s loss
    // timeout.
    FrameFeeder(client).frame(uint32_t(i), true, now());
    run(250000);
  }
  // kHelloAgainTries bounds the HELLOs, however many answers miss.
  EXPECT_EQ(hellos().size() - before, size_t(kHelloAgainTries));
  EXPECT_EQ(client.state_for_tests(), NetClient::kStreaming);
  EXPECT_EQ(client.stream_info().width, 320u);
}

void send_cursor_pos(NetClient &c, uint32_t shape, uint64_t now, bool visible = true) {
  tesk_cursor_pos p{100, 200, shape};
  uint8_t buf[TESK_CURSOR_POS_SIZE];
  // The header's flag byte carries the cursor's visibility.
  tesk_header h{TESK_PKT_CURSOR_POS, uint8_t(visible ? 1 : 0), kLinkSession};
  c.handle_packet(buf, tesk_encode_cursor_pos(buf, sizeof buf, &h, &p), now);
}

void send_shape(NetClient &c, uint32_t id, uint16_t side, uint64_t now) {
  std::vector<uint8_t> img(size_t(side) * side * 4);
  // Pixel byte i is i * 7 + id, truncated to 8 bits.
  for (size_t i = 0; i < img.size(); ++i) img[i] = uint8_t(i * 7 + id);
  std::vector<uint8_t> buf(1376);
  tesk_header h{TESK_PKT_CURSOR_SHAPE, 0, kLinkSession};
  // The image is sent in 1,000-byte pieces, each with the total size and its own offset. A
  // 40-pixel side is 6,400 bytes in seven pieces, and a 4-pixel side is 64 bytes in one.
  for (size_t off = 0; off < img.size(); off += 1000) {
    const size_t n = std::min<size_t>(1000, img.size() - off);
    tesk_cursor_shape cs{id, side, side, 1, 1, uint32_t(img.size()), uint32_t(off)};
    c.handle_packet(buf.data(), tesk_encode_cursor_shape(buf.data(), buf.size(), &h, &cs, img.data() + off, n), now);
  }
}

TEST_F(NetClientOnFakeClock, AnUnknownShapeIsRequestedAfter100msAndEvery100msUntilItArrives) {
  streaming();
  send_cursor_pos(client, 9, now());
  // There is no request at 99 ms, and by 101 ms the first one has gone out.
  run(99000);
  EXPECT_EQ(link.count(TESK_PKT_CURSOR_SHAPE_REQUEST), 0u);
  run(2000);
  ASSERT_EQ(link.count(TESK_PKT_CURSOR_SHAPE_REQUEST), 1u);
  run(100000);
  EXPECT_EQ(link.count(TESK_PKT_CURSOR_SHAPE_REQUEST), 2u);
  uint32_t id = 0;
  const auto req = link.of_type(TESK_PKT_CURSOR_SHAPE_REQUEST)[0];
  ASSERT_EQ(tesk_decode_u32_packet(req.bytes.data(), req.bytes.size(), &id), 0);
  EXPECT_EQ(id, 9u);
  send_shape(client, 9, 40, now());
  run(500000);
  // The count is still two after the shape arrived, so asking has stopped.
  EXPECT_EQ(link.count(TESK_PKT_CURSOR_SHAPE_REQUEST), 2u);
  CursorUpdate up;
  client.take_cursor_update(&up);
  EXPECT_TRUE(up.reset) << "a stream started";
  EXPECT_TRUE(up.visible);
  EXPECT_EQ(up.shape_id, 9u);
  EXPECT_EQ(up.x, 100);
  ASSERT_EQ(up.images.size(), 1u);
  EXPECT_EQ(up.images[0].width, 40);
  // Byte 5 of shape 9 is 5 * 7 + 9 = 44.
  EXPECT_EQ(up.images[0].pixels[5], uint8_t(5 * 7 + 9));
}

TEST_F(NetClientOnFakeClock, CompletedImagesTheWindowHasNotTakenStayBounded) {
  streaming();
  // The window never takes images here, so the pending ones reach their bound.
  for (uint32_t id = 1; id <= 300; ++id) send_shape(client, id, 4, now());
  CursorUpdate up;
  client.take_cursor_update(&up);
  // At most 64 images stay pending, and the newest is among them.
  ASSERT_LE(up.images.size(), 64u);
  ASSERT_FALSE(up.images.empty());
  EXPECT_EQ(up.images.back().id, 300u) << "the newest kept";
  EXPECT_EQ(messages_of(platform::kMsgCursor), 1u) << "one message outstanding until taken";
}

TEST_F(NetClientOnFakeClock, ACurrentShapeWhoseImageWasDroppedUntakenIsAskedForAgain) {
  streaming();
  send_cursor_pos(client, 1, now());
  send_shape(client, 1, 4, now());
  // The window takes nothing while more shapes complete than it may hold
  // pending: shape 1's image goes.
  for (uint32_t id = 2; id <= 65; ++id) send_shape(client, id, 4, now());
  // Shapes 2 to 65 are 64 more, enough to push shape 1's image out. Within 200 ms the client asks
  // for shape 1 again, since the cursor still shows it.
  run(200000);
  const auto reqs = link.of_type(TESK_PKT_CURSOR_SHAPE_REQUEST);
  ASSERT_FALSE(reqs.empty()) << "the shape shown is asked for again";
  uint32_t id = 0;
  ASSERT_EQ(tesk_decode_u32_packet(reqs[0].bytes.data(), reqs[0].bytes.size(), &id), 0);
  EXPECT_EQ(id, 1u);
  send_shape(client, 1, 4, now());
  CursorUpdate up;
  client.take_cursor_update(&up);
  EXPECT_EQ(up.shape_id, 1u);
  ASSERT_FALSE(up.images.empty());
  EXPECT_EQ(up.images.back().id, 1u) << "the resent image reaches the window";
}

TEST_F(NetClientOnFakeClock, InputIsResentEvery20msUntilAcknowledged) {
  streaming();
  for (uint16_t k = 4; k < 7; ++k) client.send_event(tesk_input_event{TESK_INPUT_KEY, 1, k, 0, 0});
  ASSERT_EQ(link.count(TESK_PKT_INPUT), 3u) << "every event sends the whole backlog";
  uint32_t first = 0;
  size_t count = 0;
  tesk_input_event ev[64];
  const auto last = link.of_type(TESK_PKT_INPUT).back();
  // The third packet starts at sequence 1 and holds all three events.
  ASSERT_EQ(tesk_decode_input(last.bytes.data(), last.bytes.size(), &first, ev, &count), 0);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(count, 3u);
  // 21 ms of passes cross the 20 ms resend once.
  run(21000);
  EXPECT_EQ(link.count(TESK_PKT_INPUT), 4u);
  uint8_t buf[TESK_U32_PACKET_SIZE];
  tesk_header h{TESK_PKT_INPUT_ACK, 0, kLinkSession};
  // Acknowledging 3 covers all three events, and nothing is resent after it.
  client.handle_packet(buf, tesk_encode_u32_packet(buf, sizeof buf, &h, 3), now());
  run(100000);
  EXPECT_EQ(link.count(TESK_PKT_INPUT), 4u);
  client.send_mouse_abs(10, 20);
  client.send_mouse_abs(11, 21);
  const auto abs = link.of_type(TESK_PKT_MOUSE_ABS);
  ASSERT_EQ(abs.size(), 2u);
  uint32_t seq = 0;
  uint16_t x = 0, y = 0;
  ASSERT_EQ(tesk_decode_mouse_abs(abs[1].bytes.data(), abs[1].bytes.size(), &seq, &x, &y), 0);
  // The second absolute move has sequence 2 while the key events took 1 to 3, so moves are
  // numbered apart from key events.
  EXPECT_EQ(seq, 2u);
}

TEST_F(NetClientOnFakeClock, AnEventStampedAfterThePassBeganWaits20msForItsResend) {
  streaming();
  // The network thread takes its time, then the UI thread sends an event
  // before that pass reaches its timers.
  const uint64_t pass_now = now();
  clock.advance_us(500);
  client.send_event(tesk_input_event{TESK_INPUT_KEY, 1, 4, 0, 0});
  const uint64_t sent = now();
  ASSERT_EQ(link.count(TESK_PKT_INPUT), 1u);
  // A pass whose time precedes the event's stamp must not resend the event.
  client.pass(pass_now);
  EXPECT_EQ(link.count(TESK_PKT_INPUT), 1u) << "resent at once";
  // The resend falls exactly 20,000 µs after the event's own stamp, not after the pass's time.
  client.pass(sent + 19999);
  EXPECT_EQ(link.count(TESK_PKT_INPUT), 1u);
  client.pass(sent + 20000);
  EXPECT_EQ(link.count(TESK_PKT_INPUT), 2u);
}

TEST_F(NetClientOnFakeClock, AudioCaptureTimesComeBackOnTheLocalClock) {
  streaming();
  const int64_t offset = 5000000;
  ASSERT_NO_FATAL_FAILURE(sync_clock(offset));
  uint8_t buf[64];
  const uint8_t opus[3] = {1, 2, 3};
  // The capture is stamped now on the host's clock, 5 s ahead.
  tesk_audio a{7, uint64_t(int64_t(now()) + offset)};
  tesk_header ah{TESK_PKT_AUDIO, 0, kLinkSession};
  client.handle_packet(buf, tesk_encode_audio(buf, sizeof buf, &ah, &a, opus, 3), now());
  ASSERT_EQ(audio.packets.size(), 1u);
  EXPECT_EQ(audio.packets[0].seq, 7u);
  EXPECT_LE(std::llabs(audio.packets[0].capture_us - int64_t(now())), 1000) << "within RTT/2";
}

TEST_F(NetClientOnFakeClock, OnlyAPongAnsweringASentPingSyncsTheClockAndHostileTimesStayUnknown) {
  streaming();
  run(1000);
  const auto pings = link.of_type(TESK_PKT_PING);
  ASSERT_FALSE(pings.empty());
  tesk_ping ping{};
  ASSERT_EQ(tesk_decode_ping(pings.back().bytes.data(), pings.back().bytes.size(), &ping), 0);
  uint8_t buf[64];
  auto pong = [&](tesk_ping p) {
    tesk_header ph{TESK_PKT_PONG, 0, kLinkSession};
    client.handle_packet(buf, tesk_encode_pong(buf, sizeof buf, &ph, &p), now());
  };
  auto audio_at = [&](uint64_t capture) {
    const uint8_t opus[3] = {1, 2, 3};
    tesk_audio a{uint32_t(audio.packets.size()), capture};
    tesk_header ah{TESK_PKT_AUDIO, 0, kLinkSession};
    client.handle_packet(buf, tesk_encode_audio(buf, sizeof buf, &ah, &a, opus, 3), now());
    return audio.packets.empty() ? int64_t(-1) : audio.packets.back().capture_us;
  };
  clock.advance_ms(1);
  // A PONG for a PING never sent, claiming a clock 5 s ahead.
  tesk_ping forged{ping.sequence + 1, ping.send_time_us, now() + 5000000};
  pong(forged);
  // A capture of 0 marks an unknown local time.
  EXPECT_EQ(audio_at(now() + 5000000), 0) << "the clock stays unsynced";
  // The real answer, with a reply time below the send time echoed, then a
  // capture time at the end of the signed range.
  ping.reply_time_us = 0;
  // The real PING's answer syncs the clock even with a reply time of 0, a host clock far behind
  // ours.
  pong(ping);
  // A capture time at the top of the signed 64-bit range maps to 0, meaning unknown.
  EXPECT_EQ(audio_at(0x7fffffffffffffffull), 0);
  EXPECT_GT(audio_at(1000), 0) << "synced: a host clock far behind ours";
}

TEST_F(NetClientOnFakeClock, StoppingSendsSessionEndTwiceAndGivesTheSessionBack) {
  streaming();
  client.stop();
  const auto ends = link.of_type(TESK_PKT_SESSION_END);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].session, kLinkSession);
  EXPECT_EQ(link.dropped, std::vector<uint32_t>{kLinkSession});
  // A second stop sends nothing more.
  client.stop();
  EXPECT_EQ(link.count(TESK_PKT_SESSION_END), 2u);
}

TEST_F(NetClientOnFakeClock, AStartWithoutALinkFailsWithItsText) {
  NetOptions none;
  std::u16string err;
  NetClient c;
  EXPECT_FALSE(c.start_unthreaded(mailbox, &video, nullptr, nullptr, none, &err));
  EXPECT_EQ(err, u"Not connected.");
  // A failing video init still lets start return true, but the client is stopped with the failure
  // in its status text.
  video.init_ok = false;
  NetClient d;
  NetOptions with_link;
  with_link.link = &link;
  ASSERT_TRUE(d.start_unthreaded(mailbox, &video, nullptr, nullptr, with_link, &err));
  EXPECT_EQ(d.state_for_tests(), NetClient::kStopped);
  EXPECT_EQ(d.status_text().rfind(u"Video initialization failed (see ", 0), 0u);
}

}  // namespace
}  // namespace zz_test
