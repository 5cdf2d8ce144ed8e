// The network client's handling of the host's packets after decryption: a
// fresh client per input, driven without its thread on a fuzzed clock, with
// the recording sinks of its unit tests and the real cursor assembler. The
// input is a list of steps: packets built from fuzzed fields (HELLO_ACK, video
// frames cut into shards, audio, cursor, clipboard, input acks, PONG,
// SESSION_END, pair-back answers), raw packets, link events, window calls and
// the passing of time.
#include <tesk.h>

#include <cstdlib>
#include <vector>

#include "fuzz_home.h"
#include "fuzz_input.h"
#include "app/connection/cursor_assembler_sink.h"
#include "session/net/net_client.h"
#include "session/net_fakes.h"

namespace {

using zz_fuzz::Input;

constexpr uint32_t kLinkSession = 0x5E55;
constexpr size_t kMaxFuzzedFrame = 65536;  // a frame's bytes from one step
constexpr size_t kMaxFuzzedOpus = 2048;    // bytes of one AUDIO packet's Opus data

// Checks what the client hands the clipboard glue.
class CheckingClipboard : public ClipboardSink {
 public:
  // Zero for either id aborts; the send function is kept until session_down clears it.
  void session_up(uint32_t session, uint32_t datagram, SendFn send) override {
    if (session == 0 || datagram == 0) abort();
    send_ = std::move(send);
  }
  void session_down(uint32_t) override { send_ = nullptr; }
  // Everything routed here must decode as a header of one of the two clipboard types.
  void receive(const uint8_t *packet, size_t len) override {
    tesk_header h{};
    if (tesk_decode_header(packet, len, &h) != 0) abort();
    if (h.type != TESK_PKT_CLIPBOARD && h.type != TESK_PKT_CLIPBOARD_ACK) abort();
  }

 private:
  SendFn send_;
};

// One run per input. client is declared last, so it is destroyed before the link and sinks it was
// given. The destructor body first stops it and frees the packetizer.
struct Run {
  Input in;
  uint64_t now = 10000000;
  zz_test::ScriptedLink link;
  zz_test::FakeFrameSink video;
  zz_test::RecordingAudioSink audio;
  CursorAssemblerSink cursor;
  CheckingClipboard clipboard;
  // Made on the first video step from fuzzed parameters and reused for the rest of the run; stays
  // null if creation fails, and video steps then send nothing.
  tesk_packetizer *packetizer = nullptr;
  // Grows by 1 per frame, or by a fuzzed 0..255 when ctl has 0x40; a step of 0 repeats a number.
  uint32_t frame_number = 0;
  NetClient client;

  explicit Run(Input input) : in(input) {}
  ~Run() {
    client.stop();
    tesk_packetizer_destroy(packetizer);
  }

  // A pick below 0xF0 (240 of 256 values) gives the expected session: the client's stream session,
  // or kLinkSession while it has none. 0xF0..0xFE give kLinkSession plus pick & 3, e.g. 0xF1 gives
  // kLinkSession + 1, and 0xFF gives a fully fuzzed id.
  uint32_t session() {
    const uint8_t pick = in.byte();
    if (pick < 0xF0) return client.stream_session() ? client.stream_session() : kLinkSession;
    return pick == 0xFF ? in.u32() : kLinkSession + (pick & 3);
  }
  void deliver(const uint8_t *p, size_t len) { client.handle_packet(p, len, now); }

  void hello_ack() {
    // In a braced list the reads run left to right, so input bytes fill the fields in declaration
    // order.
    tesk_hello_ack a{uint8_t(in.byte() % 5), in.byte(), in.u16(), in.u16(), in.u16(), in.u16(), in.u32(), in.byte()};
    uint8_t buf[TESK_HELLO_ACK_SIZE];
    tesk_header h{TESK_PKT_HELLO_ACK, 0, session()};
    deliver(buf, tesk_encode_hello_ack(buf, sizeof buf, &h, &a));
  }

  // A frame of fuzzed bytes cut into shards; a mask drops some, a flag sends
  // them last to first.
  void video_frame() {
    const uint8_t ctl = in.byte();
    // u16 % (MAX - 42) lies in 0..MAX - 43, so the shard size ranges from 43 to
    // TESK_SHARD_MAX_PACKET.
    if (!packetizer) packetizer = tesk_packetizer_create(43 + in.u16() % (TESK_SHARD_MAX_PACKET - 42), in.byte(), in.byte() % 4);
    if (!packetizer) return;
    size_t len = 0;
    // Up to 65535 bytes. An exhausted input gives an empty frame, which then gets ctl as its
    // single byte.
    const uint8_t *bytes = in.take(in.u16() % kMaxFuzzedFrame, &len);
    std::vector<uint8_t> frame(bytes, bytes + len);
    if (frame.empty()) frame.push_back(ctl);
    frame_number += (ctl & 0x40) ? in.byte() : 1;
    tesk_frame_meta meta{frame_number, uint8_t(ctl & 1), in.u64(), in.u32()};
    std::vector<std::vector<uint8_t>> shards;
    // The callback copies each shard, so drops and order can be chosen once the whole frame is
    // cut.
    tesk_packetizer_send_frame(packetizer, session(), &meta, frame.data(), frame.size(),
                               [](void *u, const uint8_t *p, size_t n) {
                                 static_cast<std::vector<std::vector<uint8_t>> *>(u)->emplace_back(p, p + n);
                               },
                               &shards);
    // Bit i % 8 of the mask drops the i-th shard in sending order, e.g. 0x05 drops shards 0, 2, 8,
    // 10 and so on; with ctl & 4 that order is reversed.
    const uint8_t drop = (ctl & 2) ? in.byte() : 0;
    for (size_t i = 0; i < shards.size(); ++i) {
      const auto &s = (ctl & 4) ? shards[shards.size() - 1 - i] : shards[i];
      if (drop & (1u << (i % 8))) continue;
      deliver(s.data(), s.size());
    }
  }

  // A PONG answering the newest PING sent, or a fuzzed one; the reply time is the peer's.
  void pong() {
    tesk_ping p{in.u32(), in.u64(), 0};
    const auto pings = link.of_type(TESK_PKT_PING);
    const uint8_t ctl = in.byte();
    // With ctl bit 0 clear and pings sent, ctl / 2 % count picks how far back from the newest to
    // copy. E.g. ctl 4 with 3 pings gives 2, so pings[0], the oldest.
    if (!(ctl & 1) && !pings.empty()) {
      const auto &b = pings[pings.size() - 1 - ctl / 2 % pings.size()].bytes;
      // A PING the client itself sent must always decode.
      if (tesk_decode_ping(b.data(), b.size(), &p) != 0) abort();
    }
    p.reply_time_us = in.u64();
    // The clock moves by up to 65535 before the PONG arrives.
    now += in.u16();
    uint8_t buf[TESK_PONG_SIZE];
    tesk_header h{TESK_PKT_PONG, 0, session()};
    deliver(buf, tesk_encode_pong(buf, sizeof buf, &h, &p));
  }

  void audio_packet() {
    tesk_audio a{in.u32(), in.u64()};
    size_t len = 0;
    const uint8_t *opus = in.take(in.u16() % kMaxFuzzedOpus, &len);
    std::vector<uint8_t> buf(TESK_AUDIO_HEADER_SIZE + len);
    tesk_header h{TESK_PKT_AUDIO, 0, session()};
    deliver(buf.data(), tesk_encode_audio(buf.data(), buf.size(), &h, &a, opus, len));
  }

  void cursor_pos() {
    tesk_cursor_pos p{in.u16(), in.u16(), in.byte() % 8u};
    uint8_t buf[TESK_CURSOR_POS_SIZE];
    // Unlike the other builders, this header carries fuzzed flags.
    tesk_header h{TESK_PKT_CURSOR_POS, uint8_t(in.byte()), session()};
    deliver(buf, tesk_encode_cursor_pos(buf, sizeof buf, &h, &p));
  }

  // Small shapes, so that chunks complete them now and then.
  void cursor_shape() {
    tesk_cursor_shape s{};
    s.shape_id = in.byte() % 8u;
    s.width = uint16_t(in.byte() % 17);
    s.height = uint16_t(in.byte() % 17);
    s.hot_x = in.byte() % 20u;
    s.hot_y = in.byte() % 20u;
    const uint8_t ctl = in.byte();
    s.total = (ctl & 1) ? in.u32() : uint32_t(s.width) * s.height * 4;
    // The modulus is taken in 64 bits, so a total of 0xFFFFFFFF does not wrap to a zero divisor;
    // offset lands in 0..total.
    s.offset = uint32_t(in.u16() % (uint64_t(s.total) + 1));
    size_t len = 0;
    // ctl & 2 asks for the rest from offset to total; otherwise byte * 4, up to 1020. take caps
    // either at what input remains.
    const uint8_t *chunk = in.take(ctl & 2 ? s.total - s.offset : in.byte() * 4u, &len);
    std::vector<uint8_t> buf(TESK_CURSOR_SHAPE_HEADER_SIZE + len);
    tesk_header h{TESK_PKT_CURSOR_SHAPE, 0, session()};
    deliver(buf.data(), tesk_encode_cursor_shape(buf.data(), buf.size(), &h, &s, chunk, len));
  }

  // Any packet type with any body behind a header of the stream.
  void raw() {
    const uint8_t type = in.byte(), flags = in.byte();
    size_t len = 0;
    // Body of up to 255 * 6 = 1530 bytes, copied behind an encoded header.
    const uint8_t *body = in.take(in.byte() * 6u, &len);
    std::vector<uint8_t> buf(TESK_HEADER_SIZE + len);
    tesk_header h{type, flags, session()};
    tesk_encode_header(buf.data(), buf.size(), &h);
    std::copy(body, body + len, buf.begin() + TESK_HEADER_SIZE);
    deliver(buf.data(), buf.size());
  }

  // INPUT_ACK carries a fuzzed u32 and PAIR_BACK_ACK a single bit; any other type, here
  // SESSION_END, is a bare header.
  void small_packet(uint8_t type) {
    uint8_t buf[TESK_U32_PACKET_SIZE];
    tesk_header h{type, 0, session()};
    size_t len = 0;
    if (type == TESK_PKT_INPUT_ACK) len = tesk_encode_u32_packet(buf, sizeof buf, &h, in.u32());
    else if (type == TESK_PKT_PAIR_BACK_ACK) len = tesk_encode_pair_back_ack(buf, sizeof buf, &h, in.byte() & 1);
    else len = tesk_encode_header(buf, sizeof buf, &h);
    deliver(buf, len);
  }

  void window_call() {
    switch (in.byte() % 9) {
      case 0: {
        tesk_input_event e{uint8_t(in.byte() % 6), uint8_t(in.byte() & 1), in.u16(), int32_t(in.u32()), int32_t(in.u32())};
        client.send_event(e);
        break;
      }
      case 1: client.send_mouse_abs(in.u16(), in.u16()); break;
      // u32 is read only when the byte is at least 64; otherwise the bitrate is 0.
      case 2: client.set_bitrate(in.byte() < 64 ? 0 : in.u32() % 200000); break;
      case 3: client.set_host_audio(in.byte() & 1); break;
      case 4: client.change_stream(in.u16(), in.u16(), in.u16() % 241, in.byte() % 3, u"change"); break;
      case 5: client.set_stats_visible(in.byte() & 1); break;
      case 6: client.request_redraw(); break;
      case 7: {
        CursorUpdate u;
        // Every image taken must be non-empty and hold exactly width * height * 4 bytes.
        client.take_cursor_update(&u);
        for (const CursorImage &i : u.images)
          if (i.width < 1 || i.height < 1 || i.pixels.size() != size_t(i.width) * size_t(i.height) * 4) abort();
        break;
      }
      default: client.link_path(in.byte() % 4); break;
    }
  }

  void go() {
    NetOptions opt;
    opt.link = &link;
    // The first byte picks the codec, the second whether the fake frame sink's init succeeds (zero
    // fails it).
    opt.codec = (in.byte() & 1) ? TESK_CODEC_H264 : TESK_CODEC_HEVC;
    opt.pair_both_ways = true;
    opt.host_name = "host";
    video.init_ok = in.byte() != 0;
    client.set_clipboard(&clipboard);
    // The mailbox callback discards every message.
    auto box = platform::Mailbox::to_function([](uint32_t, intptr_t, intptr_t) {});
    if (!client.start_unthreaded(box, &video, &audio, &cursor, opt, nullptr)) abort();
    // The session is announced on the LAN path and the clock passed once before any step runs.
    client.link_session(kLinkSession, TESK_PATH_LAN);
    client.pass(now);
    while (in.n) {
      // Sixteen opcodes: video and raw take two values each, 13 relinks the session, and 14 and 15
      // advance the clock.
      switch (in.byte() % 16) {
        case 0: hello_ack(); break;
        case 1: case 2: video_frame(); break;
        case 3: pong(); break;
        case 4: audio_packet(); break;
        case 5: cursor_pos(); break;
        case 6: cursor_shape(); break;
        case 7: small_packet(TESK_PKT_INPUT_ACK); break;
        case 8: small_packet(TESK_PKT_SESSION_END); break;
        case 9: small_packet(TESK_PKT_PAIR_BACK_ACK); break;
        case 10: case 11: raw(); break;
        case 12: window_call(); break;
        // Or-ing with 1 makes a fuzzed session id odd, so never zero.
        case 13: client.link_session(in.byte() < 0xF0 ? kLinkSession : in.u32() | 1, in.byte() % 4); break;
        default:
          // Advances by up to 65535, or up to 6,553,500 when the byte is odd.
          now += uint64_t(in.u16()) * ((in.byte() & 1) ? 100 : 1);
          client.pass(now);
          break;
      }
    }
    // Nothing the host sent may give a capture time before the epoch.
    for (const auto &p : audio.packets)
      if (p.capture_us < 0 || p.opus.empty()) abort();
    // Every datagram the client sent must fit kDatagramBytes and carry a nonzero session.
    for (const auto &s : link.sent)
      if (s.bytes.size() > kDatagramBytes || s.session == 0) abort();
  }
};

}  // namespace

// Made before the first input, so HOME and the XDG folders already point into the private home
// when clients start.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  zz_fuzz::private_home();
  return 0;
}

// A fresh Run per input, torn down on return.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Run run(Input{data, size});
  run.go();
  return 0;
}
