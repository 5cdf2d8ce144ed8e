// Drives the modal connect and add-host dialogs from inside their own event
// loops, gives a test a network of its own with hosts answering the LAN
// search, and makes the paired hosts and identity the dialogs work with.
#pragma once

#include <tesk.h>

#include <QColor>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

class QDialog;
class QWidget;

namespace zz_dialog_test {

// Calls body with the visible top-level dialog titled title once it shows
// (and is active, when the window manager makes it so), from the event loop
// the dialog runs. A dialog body leaves open is rejected afterwards, so a
// failed check never leaves a modal loop waiting for ever. at_show, when
// given, is called first, as soon as the dialog shows: for what the dialog
// holds only for a moment after it opens, before the wait for the activation.
void when_shown(const QString &title, std::function<void(QDialog *)> body,
                std::function<void(QDialog *)> at_show = nullptr);

// Processes events until cond holds or timeout_ms passed: whether it holds.
bool wait_until(const std::function<bool()> &cond, int timeout_ms = 5000);

// How red the reddest pixel of the widget as drawn is: red minus the mean of
// green and blue (the error colour gives about 160, grey and black text 0).
int reddest(QWidget *w);

// The focus widget of the dialog's window (also while another window is active).
QWidget *focus_of(QDialog *d);
// Presses a key in the dialog's focus widget, as typing would.
void press(QDialog *d, int key, Qt::KeyboardModifiers mods = Qt::NoModifier);

// Where the current test runs: in the caller before and after its copy ran in
// a network namespace of its own (Parent), inside that copy (Inside), or in
// place when namespaces cannot be made here (Unavailable). Inside, loopback and
// one veth network 10.77.0.1/24 with the default route are up, so LAN search
// broadcasts reach sockets of this process and nothing leaves the machine.
enum class OwnNetwork { Parent, Inside, Unavailable };
OwnNetwork enter_own_network();

// Answers every LAN search DISCOVER on UDP port 9876 with a reply per host.
struct LanAnswer {
  uint32_t lan_id;
  std::string name;
  uint16_t port = 0;  // 0: 9876
  bool in_use = false;
};
class LanResponder {
 public:
  explicit LanResponder(std::vector<LanAnswer> hosts);
  ~LanResponder();
  bool ok() const { return fd_ >= 0; }

 private:
  void run();
  std::vector<LanAnswer> hosts_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A host with a fresh key, the given name and LAN id (0: none).
tesk_known_host make_host(const std::string &name, uint32_t lan_id = 0);

}  // namespace zz_dialog_test

// Failed checks print texts as text.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

// Runs the rest of the test in a network namespace of its own; skips the test
// where none can be made and the test needs one.
#define ZZ_IN_OWN_NETWORK(required)                                                            \
  do {                                                                                         \
    switch (zz_dialog_test::enter_own_network()) {                                             \
      case zz_dialog_test::OwnNetwork::Parent:                                                 \
        return;                                                                                \
      case zz_dialog_test::OwnNetwork::Unavailable:                                            \
        if (required) GTEST_SKIP() << "no network namespaces here (`unshare -rn` is refused)"; \
        break;                                                                                 \
      case zz_dialog_test::OwnNetwork::Inside:                                                 \
        break;                                                                                 \
    }                                                                                          \
  } while (0)
