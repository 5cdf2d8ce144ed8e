// Dialog driving, a network namespace per test and a LAN search responder.
#include "app_gui/dialog_driver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "session/discovery/lan_search.h"
#include "support/netns.h"

namespace zz_dialog_test {

namespace {

constexpr int kFindMs = 20000;         // a dialog that has not shown by then never will
constexpr int kActiveMs = 2000;        // the window manager activates a new window well within this
constexpr int kChildMs = 120000;       // a whole test run in a namespace
constexpr uint32_t kVethBroadcast = 0x0A4D00FFu;  // 10.77.0.255

}  // namespace

// Polls every 10 ms, from the event loop, for a visible top-level dialog whose title matches
// exactly, so it must be called before the code that opens the dialog. The heap timer deletes
// itself once the dialog is found or kFindMs has passed. On a match, at_show runs first, then the
// window is activated, then body runs.
void when_shown(const QString &title, std::function<void(QDialog *)> body, std::function<void(QDialog *)> at_show) {
  auto *timer = new QTimer;
  auto since = std::make_shared<QElapsedTimer>();
  since->start();
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, title, body = std::move(body), at_show = std::move(at_show), since] {
    QDialog *found = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets()) {
      auto *d = qobject_cast<QDialog *>(w);
      // No break, so when several dialogs match, the last one in the top-level list is used.
      if (d && d->isVisible() && d->windowTitle() == title) found = d;
    }
    if (!found) {
      if (since->elapsed() > kFindMs) {
        timer->stop();
        timer->deleteLater();
        ADD_FAILURE() << "the dialog \"" << title.toStdString() << "\" did not show";
        // Whatever modal window showed instead would keep the test waiting.
        if (auto *other = qobject_cast<QDialog *>(QApplication::activeModalWidget())) other->reject();
      }
      return;
    }
    timer->stop();
    timer->deleteLater();
    // The guard becomes null if at_show or body destroys the dialog, which keeps the later steps
    // from touching a deleted widget.
    QPointer<QDialog> d(found);
    if (at_show) at_show(found);
    if (!d) return;
    found->activateWindow();
    (void)QTest::qWaitForWindowActive(found, kActiveMs);
    if (d) body(d);
    // Rejecting a dialog that body left open ends its exec, so the test does not hang.
    if (d && d->isVisible()) d->reject();
  });
  timer->start();
}

bool wait_until(const std::function<bool()> &cond, int timeout_ms) { return QTest::qWaitFor(cond, timeout_ms); }

// Returns the largest red minus the mean of green and blue over all pixels. Pure red scores 255,
// and white or grey score 0. The start value -255 is the lowest possible score, and it is also the
// result for an empty image.
int reddest(QWidget *w) {
  const QImage img = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
  int best = -255;
  for (int y = 0; y < img.height(); ++y) {
    const QRgb *line = reinterpret_cast<const QRgb *>(img.constScanLine(y));
    for (int x = 0; x < img.width(); ++x)
      best = std::max(best, qRed(line[x]) - (qGreen(line[x]) + qBlue(line[x])) / 2);
  }
  return best;
}

QWidget *focus_of(QDialog *d) { return d->focusWidget(); }

void press(QDialog *d, int key, Qt::KeyboardModifiers mods) {
  // Keys go to the dialog itself when nothing in it has focus.
  QWidget *target = focus_of(d) ? focus_of(d) : d;
  QTest::keyClick(target, static_cast<Qt::Key>(key), mods);
}

// The parent gets Parent after the child run finishes, and Unavailable when no namespace can be
// made. Only the rerun inside the namespace goes on to set up its network.
OwnNetwork enter_own_network() {
  switch (zz_test::rerun_test_in_network_namespace(kChildMs)) {
    case zz_test::NetnsRun::kDone: return OwnNetwork::Parent;
    case zz_test::NetnsRun::kUnavailable: return OwnNetwork::Unavailable;
    case zz_test::NetnsRun::kInside: break;
  }
  const int rc = system(
      "ip link set lo up && ip link add zz0 type veth peer name zz1 && ip addr add 10.77.0.1/24 dev zz0 && "
      "ip link set zz0 up && ip link set zz1 up && ip route add default dev zz0");
  EXPECT_EQ(rc, 0) << "the namespace's network could not be set up";
  // The veth link comes up a moment after it is made.
  for (int i = 0; i < 300; ++i) {
    const auto targets = discovery_targets();
    if (std::find(targets.begin(), targets.end(), kVethBroadcast) != targets.end()) break;
    usleep(10000);
  }
  return OwnNetwork::Inside;
}

// If the socket or the bind fails, fd_ stays -1 and no thread starts, so this responder never
// answers.
LanResponder::LanResponder(std::vector<LanAnswer> hosts) : hosts_(std::move(hosts)) {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) return;
  const int on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kDiscoveryPort);
  if (bind(fd_, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  thread_ = std::thread([this] { run(); });
}

// Close runs after the join, so the thread never uses a closed descriptor.
LanResponder::~LanResponder() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

void LanResponder::run() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms poll lets the loop notice stop_ without a datagram arriving.
    if (poll(&p, 1, 20) <= 0) continue;
    uint8_t buf[256];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
    uint32_t nonce = 0;
    // Anything that is not a valid discover request is dropped. Each request gets one reply per
    // host, sent to its sender and echoing its nonce.
    if (n <= 0 || tesk_decode_discover(buf, size_t(n), &nonce) != 0) continue;
    for (const LanAnswer &h : hosts_) {
      tesk_discover_reply r{};
      r.nonce = nonce;
      r.host_id = h.lan_id;
      r.port = h.port;
      r.width = 1920;
      r.height = 1080;
      r.in_use = h.in_use ? 1 : 0;
      // Names longer than 63 bytes are cut, and no terminator is added.
      r.name_len = uint8_t(std::min<size_t>(h.name.size(), 63));
      memcpy(r.name, h.name.data(), r.name_len);
      uint8_t out[TESK_DISCOVER_REPLY_MIN_SIZE + TESK_MAX_NAME_LEN];
      const tesk_header hdr{TESK_PKT_DISCOVER_REPLY, 0, 0};
      const size_t len = tesk_encode_discover_reply(out, sizeof out, &hdr, &r);
      sendto(fd_, out, len, 0, reinterpret_cast<sockaddr *>(&from), from_len);
    }
  }
}

// Each call makes a fresh keypair and keeps only its public key. snprintf cuts a long name to fit,
// and added is the current time in seconds.
tesk_known_host make_host(const std::string &name, uint32_t lan_id) {
  tesk_keypair pair{};
  EXPECT_EQ(tesk_keypair_generate(&pair), 0);
  tesk_known_host h{};
  memcpy(h.key, pair.public_key, 32);
  snprintf(h.name, sizeof h.name, "%s", name.c_str());
  h.lan_id = lan_id;
  h.added = uint64_t(time(nullptr));
  return h;
}

}  // namespace zz_dialog_test
