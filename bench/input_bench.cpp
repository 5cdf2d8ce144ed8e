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
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "session/input/input_handler.h"

namespace {

constexpr int kSamples = 20000;
constexpr size_t kPacketMax = 2048;
constexpr uint32_t kKeycodeA = 38;  // X keycode of the A key (evdev 30 + 8)
constexpr uint32_t kKeysymA = 'a';

struct Wire {
  struct Item {
    bool to_host;
    std::vector<uint8_t> data;
  };
  std::deque<Item> queue;
};

tesk_rv_endpoint parse(const char *text) {
  tesk_rv_endpoint e{};
  if (tesk_addr_parse(&e, text, 0) != 0) std::abort();
  return e;
}

// A viewer and a host with one session up, pumped by hand.
struct Pair {
  Wire wire;
  tesk_client *client = nullptr;
  tesk_host *host = nullptr;
  uint32_t session = 0;
  tesk_rv_endpoint host_ep = parse("192.168.1.10:9876"), viewer_ep = parse("192.168.1.20:50000");

  Pair() {
    tesk_keypair hk, vk;
    tesk_keypair_generate(&hk);
    tesk_keypair_generate(&vk);
    tesk_host_config hc{};
    hc.identity = hk;
    hc.user = &wire;
    hc.send = [](void *u, const tesk_rv_endpoint *, const uint8_t *d, size_t n) {
      static_cast<Wire *>(u)->queue.push_back({false, std::vector<uint8_t>(d, d + n)});
    };
    tesk_client_list list{};
    list.count = 1;
    memcpy(list.entries[0].key, vk.public_key, 32);
    host = tesk_host_create(&hc, &list, nullptr);
    tesk_client_config cc{};
    cc.identity = vk;
    cc.user = &wire;
    cc.has_host_key = 1;
    memcpy(cc.host_key, hk.public_key, 32);
    cc.relay_mode = TESK_RELAY_NO_SERVERS;
    cc.send = [](void *u, const tesk_rv_endpoint *, const uint8_t *d, size_t n) {
      static_cast<Wire *>(u)->queue.push_back({true, std::vector<uint8_t>(d, d + n)});
    };
    client = tesk_client_create(&cc);
    tesk_client_add_candidate(client, &host_ep, 0);
    tesk_client_connect(client);
    uint8_t out[kPacketMax];
    for (int round = 0; round < 100 && !session; ++round) {
      tesk_client_tick(client);
      tesk_host_tick(host);
      while (!wire.queue.empty()) {
        Wire::Item it = std::move(wire.queue.front());
        wire.queue.pop_front();
        size_t n = 0;
        if (it.to_host) tesk_host_receive(host, it.data.data(), it.data.size(), &viewer_ep, out, sizeof out, &n, nullptr);
        else tesk_client_receive(client, it.data.data(), it.data.size(), &host_ep, out, sizeof out, &n, nullptr);
      }
      tesk_event ev;
      while (tesk_client_poll_event(client, &ev))
        if (ev.type == TESK_EV_SESSION_UP) session = ev.session_id;
    }
  }
  ~Pair() {
    tesk_client_destroy(client);
    tesk_host_destroy(host);
  }
};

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
