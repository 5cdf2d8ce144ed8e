// Writes the fuzz targets' seed inputs into <folder>/<target>/: a stream as the
// test host sends it (its H.264 frames, Opus packets and cursor shapes, with
// PONGs and input acks) for the network client, the host's Opus packets for
// the playout, its cursor shapes for the assembler, a known-hosts list saved
// by the library, and small settings files and command lines. Each seed is
// laid out the way its target reads the input.
#include <sys/stat.h>
#include <tesk.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/fixtures/fixture_media.h"
#include "support/fixtures/host_encoders.h"

using namespace std::string_literals;

namespace {

constexpr int kWidth = 320, kHeight = 64;  // the test host's smallest picture
constexpr int kFrames = 6;
constexpr int kOpusPackets = 30;
constexpr int kCursorSide = 16;

// Fields in the order and byte order the targets' Input reads them.
struct Writer {
  std::vector<uint8_t> b;
  Writer &byte(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Writer &u16(uint16_t v) { return byte(uint8_t(v)).byte(uint8_t(v >> 8)); }
  Writer &u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
  Writer &u64(uint64_t v) { return u32(uint32_t(v)).u32(uint32_t(v >> 32)); }
  Writer &bytes(const std::vector<uint8_t> &v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  Writer &text(const std::string &s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
};

std::string g_out;

bool save(const std::string &target, const std::string &name, const std::vector<uint8_t> &data) {
  const std::string dir = g_out + "/" + target;
  mkdir(g_out.c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  FILE *f = fopen((dir + "/" + name).c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  return fclose(f) == 0 && ok;
}

bool host_frames(std::vector<std::vector<uint8_t>> *frames, std::vector<bool> *keys) {
  zz_fixture::VideoEncoder enc;
  if (!enc.open(TESK_CODEC_H264, kWidth, kHeight, 30, kFrames / 2, 500)) {
    fprintf(stderr, "make_fuzz_seeds: %s\n", enc.error().c_str());
    return false;
  }
  for (uint32_t n = 0; frames->size() < kFrames && n < 4 * kFrames; ++n) {
    std::vector<uint8_t> au;
    bool key = false;
    if (!enc.encode(n, 0, n == 0, au, key)) return false;
    if (au.empty()) continue;
    frames->push_back(au);
    keys->push_back(key);
  }
  return frames->size() == kFrames;
}

bool host_opus(std::vector<std::vector<uint8_t>> *packets) {
  zz_fixture::OpusToneEncoder enc;
  if (!enc.open()) {
    fprintf(stderr, "make_fuzz_seeds: %s\n", enc.error().c_str());
    return false;
  }
  for (int i = 0; packets->size() < kOpusPackets && i < 4 * kOpusPackets; ++i) {
    std::vector<uint8_t> p;
    if (!enc.next(p, i % 10 == 9)) return false;
    if (!p.empty()) packets->push_back(p);
  }
  return packets->size() == kOpusPackets;
}

// fuzz_net_client: HELLO_ACK, then frames, audio, cursor and PONGs as time passes.
std::vector<uint8_t> net_client_seed(const std::vector<std::vector<uint8_t>> &frames, const std::vector<bool> &keys,
                                     const std::vector<std::vector<uint8_t>> &opus) {
  Writer w;
  w.byte(1).byte(1);  // H.264, the frame sink works
  w.byte(0).byte(TESK_HELLO_OK).byte(TESK_CODEC_H264).u16(kWidth).u16(kHeight).u16(30).u16(1376).u32(2000).byte(2).byte(0);
  const uint64_t host_base = 5000000000ull;
  for (size_t i = 0; i < frames.size(); ++i) {
    w.byte(1).byte(keys[i] ? 1 : 0);
    if (i == 0) w.u16(1376 - 43).byte(20).byte(2);  // the packetizer: LAN payload, 20 % repair
    w.u16(uint16_t(frames[i].size())).bytes(frames[i]).u64(host_base + i * 33333).u32(4000).byte(0);
    for (int k = 0; k < 3; ++k) {
      const std::vector<uint8_t> &p = opus[(i * 3 + k) % opus.size()];
      w.byte(4).u32(uint32_t(i * 3 + k)).u64(host_base + i * 33333 + k * 10000).u16(uint16_t(p.size())).bytes(p).byte(0);
    }
    w.byte(14).u16(110).byte(1);  // 11 ms pass: a PING goes out
    w.byte(3).u32(0).u64(0).byte(0).u64(host_base + i * 33333).u16(900).byte(0);  // its PONG
  }
  // A cursor shape of the test host in one chunk, its position, then an input ack.
  const std::vector<uint8_t> shape = zz_fixture::cursor_image(3, kCursorSide, kCursorSide);
  w.byte(6).byte(3).byte(kCursorSide).byte(kCursorSide).byte(2).byte(2).byte(2).u16(0).bytes(shape).byte(0);
  w.byte(5).u16(30000).u16(20000).byte(3).byte(TESK_HEADER_FLAG_CURSOR_VISIBLE).byte(0);
  w.byte(12).byte(0).byte(TESK_INPUT_KEY).byte(1).u16(4).u32(0).u32(0);
  w.byte(14).u16(250).byte(1);
  w.byte(7).byte(0).u32(1);
  w.byte(12).byte(7);  // the window takes the cursor
  w.byte(9).byte(0).byte(1);  // PAIR_BACK_ACK accepted
  w.byte(8).byte(0);          // SESSION_END
  return w.b;
}

// fuzz_playout: the host's packets 10 ms apart, read by a 48 kHz device.
std::vector<uint8_t> playout_seed(const std::vector<std::vector<uint8_t>> &opus) {
  Writer w;
  w.u32(100);
  for (size_t i = 0; i < opus.size(); ++i) {
    w.byte(5).byte(0).u16(10000).u16(3000).u16(uint16_t(opus[i].size())).bytes(opus[i]);
    if (i >= 3) w.byte(0).u16(479).byte(3).u16(0).u16(20000);
  }
  return w.b;
}

// fuzz_cursor: a shape in one chunk, and one in four chunks out of order.
std::vector<uint8_t> cursor_seed() {
  Writer w;
  const std::vector<uint8_t> one = zz_fixture::cursor_image(1, kCursorSide, kCursorSide);
  w.byte(8).byte(1).byte(kCursorSide).byte(kCursorSide).byte(4).byte(5).u16(0).bytes(one).byte(31).byte(9).u16(2048);
  const std::vector<uint8_t> two = zz_fixture::cursor_image(2, kCursorSide, kCursorSide);
  const size_t quarter = two.size() / 4;
  for (int part : {2, 0, 3, 1}) {
    w.byte(0).byte(2).byte(kCursorSide).byte(kCursorSide).byte(0).byte(15).u16(uint16_t(part * quarter / 4));
    w.byte(uint8_t(quarter / 4)).bytes(std::vector<uint8_t>(two.begin() + part * quarter, two.begin() + (part + 1) * quarter));
  }
  w.byte(40).byte(40).u16(3000);
  return w.b;
}

// fuzz_clock_sync: a PING answered by a reply time far below its send time,
// then a host time at the end of the signed range.
std::vector<uint8_t> clock_seed() {
  Writer w;
  w.u64(9000000);
  w.byte(0).u32(100000);
  w.byte(1).byte(0).u16(0).u32(1500).u64(0);
  w.byte(3).u64(0x7fffffffffffffffull);
  w.byte(4).u64(0x7fffffffffffffffull).u64(9200000);
  return w.b;
}

std::vector<uint8_t> known_hosts_seed(int count) {
  tesk_host_list list{};
  for (int i = 0; i < count; ++i) {
    tesk_known_host h{};
    memset(h.key, 0x10 + i, sizeof h.key);
    snprintf(h.name, sizeof h.name, "Desk %d", i);
    h.lan_id = 0x1000 + uint32_t(i);
    h.added = 1700000000 + uint64_t(i);
    tesk_host_list_put(&list, &h);
  }
  std::vector<char> buf(65536);
  const size_t n = tesk_host_list_save(&list, buf.data(), buf.size());
  return std::vector<uint8_t>(buf.begin(), buf.begin() + long(n));
}

std::vector<uint8_t> text(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_fuzz_seeds <folder>\n");
    return 2;
  }
  g_out = argv[1];
  std::vector<std::vector<uint8_t>> frames, opus;
  std::vector<bool> keys;
  if (!host_frames(&frames, &keys) || !host_opus(&opus)) return 1;
  bool ok = save("fuzz_net_client", "host_stream", net_client_seed(frames, keys, opus));
  ok = ok && save("fuzz_playout", "host_tone", playout_seed(opus));
  ok = ok && save("fuzz_cursor", "host_shapes", cursor_seed());
  ok = ok && save("fuzz_clock_sync", "reply_below_send", clock_seed());
  ok = ok && save("fuzz_app_known_hosts", "three_hosts", known_hosts_seed(3));
  ok = ok && save("fuzz_app_known_hosts", "one_host", known_hosts_seed(1));
  const std::string ini = "[connection]\r\nlast=ABCD-EFGH\n; a comment\n[pins]\nhost_0000abcd = \"old\"\n\n"
                          "[addresses]\nABCD-EFGH=192.168.1.2:9876\r[video]\nfps= 60 \n";
  ok = ok && save("fuzz_ini", "client_ini", text(ini + "\0\0\x05\x03\x01\x02\x04\x01"s));
  ok = ok && save("fuzz_ini", "new_section", text(ini + "\0\0\x02\x07\x08\x01\x0a\x00\x03\x05"s));
  const std::string cl[] = {"ABCD-EFGH:5000\0--pin\0" "1234\0--no-audio"s, "--play\0clip.hevc\0" "30"s,
                            "fe80::1\0--port\0" "9876\0--resolution\0" "1920x1080\0--fps\0match\0--codec\0h264\0"
                            "--bitrate-kbps\0" "8000\0--fullscreen\0--pin\0--pin"s};
  for (size_t i = 0; i < std::size(cl); ++i) ok = ok && save("fuzz_app_command_line", "args" + std::to_string(i), text(cl[i]));
  if (!ok) {
    fprintf(stderr, "make_fuzz_seeds: cannot write the seeds into %s\n", g_out.c_str());
    return 1;
  }
  return 0;
}
