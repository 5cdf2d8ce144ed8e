// The private clipboard reader against real owners on a private X server:
// xclip for what applications offer, and an owner of our own that starts an
// incremental transfer and then stalls or trickles.
#include "platform/x11_selection.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/x_clipboard.h"

namespace {

using namespace std::chrono_literals;
using platform::SelectionLimits;
using platform::SelectionRead;
using platform::x11_read_clipboard;

constexpr const char *kPng = "image/png";

std::string random_bytes(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto &c : s) c = static_cast<char>(rng());
  return s;
}

// xclip owns the clipboard with bytes as target.
void xclip_owns(const std::string &target, const std::string &bytes) {
  ASSERT_TRUE(zz_test::clipboard_set(bytes, target)) << "xclip never took the clipboard";
}

// Leaves the clipboard without an owner.
void clear_clipboard() {
  Display *d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), None, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}

// An owner that answers with an incremental transfer and then sends a
// 1000-byte chunk each interval after the reader takes the last (never, when
// interval is zero): a stalled or an endless owner.
class IncrOwner {
 public:
  explicit IncrOwner(std::chrono::milliseconds interval) : interval_(interval) {
    d_ = XOpenDisplay(nullptr);
    if (!d_) return;
    win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    XSetSelectionOwner(d_, clipboard_, win_, CurrentTime);
    XSync(d_, False);
    owns_ = XGetSelectionOwner(d_, clipboard_) == win_;
    thread_ = std::thread([this] { serve(); });
  }
  ~IncrOwner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_) XCloseDisplay(d_);
  }
  bool owns() const { return owns_; }
  int chunks_sent() const { return chunks_; }

 private:
  void serve() {
    const Atom incr = XInternAtom(d_, "INCR", False);
    Window requestor = 0;
    Atom prop = None, type = None;
    auto next = std::chrono::steady_clock::time_point::max();
    while (!stop_) {
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == SelectionRequest) {
          const XSelectionRequestEvent &r = ev.xselectionrequest;
          requestor = r.requestor;
          prop = r.property;
          type = r.target;
          XSelectInput(d_, requestor, PropertyChangeMask);
          const long hint = 1 << 20;
          XChangeProperty(d_, requestor, prop, incr, 32, PropModeReplace, reinterpret_cast<const unsigned char *>(&hint),
                          1);
          XEvent n{};
          n.xselection.type = SelectionNotify;
          n.xselection.requestor = requestor;
          n.xselection.selection = r.selection;
          n.xselection.target = r.target;
          n.xselection.property = prop;
          n.xselection.time = r.time;
          XSendEvent(d_, requestor, False, 0, &n);
          XFlush(d_);
        } else if (ev.type == PropertyNotify && ev.xproperty.window == requestor && ev.xproperty.atom == prop &&
                   ev.xproperty.state == PropertyDelete && interval_ > 0ms) {
          next = std::chrono::steady_clock::now() + interval_;
        }
      }
      if (std::chrono::steady_clock::now() >= next) {
        const std::string chunk(1000, 'x');
        XChangeProperty(d_, requestor, prop, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(chunk.data()), static_cast<int>(chunk.size()));
        XFlush(d_);
        ++chunks_;
        next = std::chrono::steady_clock::time_point::max();
      }
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, 10);
    }
  }

  const std::chrono::milliseconds interval_;
  Display *d_ = nullptr;
  Window win_ = 0;
  Atom clipboard_ = None;
  bool owns_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> chunks_{0};
  std::thread thread_;
};

TEST(X11ClipboardRead, ReadsSmallAndIncrementalItemsByteEqual) {
  // The large one is many of xclip's chunks, so it goes incrementally.
  for (const size_t size : {size_t{1000}, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    const std::string bytes = random_bytes(size);
    xclip_owns(kPng, bytes);
    std::vector<uint8_t> out{1, 2, 3};
    ASSERT_EQ(x11_read_clipboard(kPng, size, SelectionLimits{}, &out), SelectionRead::kOk);
    EXPECT_TRUE(out == std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
}

TEST(X11ClipboardRead, WithNoOwnerItIsRefusedAndAnItemPastTheLimitIsNotRead) {
  clear_clipboard();
  std::vector<uint8_t> out{1};
  EXPECT_EQ(x11_read_clipboard(kPng, 1 << 20, SelectionLimits{}, &out), SelectionRead::kRefused);
  EXPECT_TRUE(out.empty());

  xclip_owns(kPng, random_bytes(1000));
  EXPECT_EQ(x11_read_clipboard(kPng, 999, SelectionLimits{}, &out), SelectionRead::kTooLarge);
  EXPECT_TRUE(out.empty());

  xclip_owns(kPng, random_bytes(size_t{3} << 20));
  EXPECT_EQ(x11_read_clipboard(kPng, 1 << 20, SelectionLimits{}, &out), SelectionRead::kTooLarge);
  EXPECT_TRUE(out.empty());
}

TEST(X11ClipboardRead, AnOwnerThatStopsOrNeverEndsIsGivenUpAtItsBound) {
  struct Case {
    const char *name;
    std::chrono::milliseconds chunk_interval;  // zero: no chunk ever comes
    SelectionLimits limits;
    std::chrono::milliseconds at_least;
  } cases[] = {
      {"stops: the stall limit ends it, not the total bound", 0ms, {300ms, 60s}, 300ms},
      // Each chunk comes well within the stall limit; only the total bound ends it.
      {"never ends: the total bound ends it", 20ms, {60s, 1s}, 1000ms},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    IncrOwner owner(c.chunk_interval);
    ASSERT_TRUE(owner.owns());
    std::vector<uint8_t> out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(x11_read_clipboard(kPng, 1 << 30, c.limits, &out), SelectionRead::kStalled);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, 30s);  // far below the other bound
    EXPECT_TRUE(out.empty());
    if (c.chunk_interval > 0ms) {
      EXPECT_GT(owner.chunks_sent(), 1);
    }
  }
}

}  // namespace
