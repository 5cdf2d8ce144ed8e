// Key press to INPUT datagram sent: a key event through the input handler,
// encoded, sealed on a live session and sent over loopback UDP, beside the
// bare seal and send of the same packet. Median and p99 per packet.
#include <benchmark/benchmark.h>
#include <tesk.h>

#include <QGuiApplication>
#include <QKeyEvent>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/support/wire_pair.h"
#include "session/input/input_handler.h"

namespace {

constexpr int kSamples = 20000;
constexpr size_t kPacketMax = 2048;
constexpr uint32_t kKeycodeA = 38;  // X keycode of the A key (evdev 30 + 8)
constexpr uint32_t kKeysymA = 'a';

using Pair = zz_bench::WirePair;

// A loopback UDP pair: the sender's datagrams land in a socket nobody reads
// (the kernel drops what overflows it).
struct Udp {
  int tx = -1, rx = -1;
  sockaddr_in to{};
  Udp() {
    rx = socket(AF_INET, SOCK_DGRAM, 0);
    tx = socket(AF_INET, SOCK_DGRAM, 0);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(rx, reinterpret_cast<sockaddr *>(&to), sizeof to);
    socklen_t len = sizeof to;
    getsockname(rx, reinterpret_cast<sockaddr *>(&to), &len);
  }
  ~Udp() {
    close(tx);
    close(rx);
  }
  void drain() {
    uint8_t buf[kPacketMax];
    while (recv(rx, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
  bool send(const uint8_t *d, size_t n) {
    return sendto(tx, d, n, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) == static_cast<ssize_t>(n);
  }
};

// What the network client does with one input event: INPUT packet, sealed
// on the session, sent.
class SealingSink : public InputSink {
 public:
  SealingSink(Pair &pair, Udp &udp) : pair_(pair), udp_(udp) {}
  void send_event(const tesk_input_event &e) override {
    tesk_header hdr{TESK_PKT_INPUT, 0, pair_.session};
    uint8_t plain[kPacketMax], sealed[kPacketMax];
    const size_t n = tesk_encode_input(plain, sizeof plain, &hdr, ++seq_, &e, 1);
    const size_t m = tesk_client_seal(pair_.client, pair_.session, plain, n, sealed, sizeof sealed, nullptr);
    sent_ok_ += m > 0 && udp_.send(sealed, m);
  }
  void send_mouse_abs(uint16_t, uint16_t) override {}
  uint8_t host_os() const override { return 2; }
  int sent_ok() const { return sent_ok_; }

 private:
  Pair &pair_;
  Udp &udp_;
  uint32_t seq_ = 0;
  int sent_ok_ = 0;
};

struct Figures {
  double median_us, p99_us;
};

Figures figures(std::vector<double> &samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

double now_us() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  Pair pair;
  if (!pair.session) {
    std::fprintf(stderr, "no session came up\n");
    return 1;
  }
  Udp udp;
  SealingSink sink(pair, udp);
  InputHandler handler;
  handler.init(nullptr, nullptr, &sink, nullptr);
  handler.on_focus(true);

  std::vector<double> handler_us, bare_us;
  handler_us.reserve(kSamples);
  bare_us.reserve(kSamples);
  for (int i = 0; i < kSamples; ++i) {
    const bool down = (i % 2) == 0;
    QKeyEvent ev(down ? QEvent::KeyPress : QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, kKeycodeA, kKeysymA, 0,
                 QStringLiteral("a"));
    const double t0 = now_us();
    handler.handle(&ev);
    handler_us.push_back(now_us() - t0);
    if (i % 64 == 0) udp.drain();
  }
  const int handler_sent = sink.sent_ok();

  // The same INPUT packet, sealed and sent directly.
  tesk_input_event e{TESK_INPUT_KEY, 1, 0x04, 0, 0};
  tesk_header hdr{TESK_PKT_INPUT, 0, pair.session};
  uint8_t plain[kPacketMax], sealed[kPacketMax];
  int bare_sent = 0;
  for (int i = 0; i < kSamples; ++i) {
    const size_t n = tesk_encode_input(plain, sizeof plain, &hdr, static_cast<uint32_t>(i + 1), &e, 1);
    const double t0 = now_us();
    const size_t m = tesk_client_seal(pair.client, pair.session, plain, n, sealed, sizeof sealed, nullptr);
    bare_sent += m > 0 && udp.send(sealed, m);
    bare_us.push_back(now_us() - t0);
    if (i % 64 == 0) udp.drain();
  }
  if (handler_sent != kSamples || bare_sent != kSamples) {
    std::fprintf(stderr, "not every packet was sent (%d, %d of %d)\n", handler_sent, bare_sent, kSamples);
    return 1;
  }
  const Figures h = figures(handler_us), b = figures(bare_us);
  std::printf("key press to INPUT datagram sent us: median %.2f p99 %.2f\n", h.median_us, h.p99_us);
  std::printf("bare tesk_client_seal + send us: median %.2f p99 %.2f\n", b.median_us, b.p99_us);
  return 0;
}
