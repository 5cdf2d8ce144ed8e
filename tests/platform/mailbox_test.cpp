// Mailbox: posts reach a live window's event queue and are dropped once it closed.
#include "platform/mailbox.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <thread>
#include <vector>

namespace {

class Recorder : public QObject {
 public:
  std::vector<uint32_t> got;
  // Records the message of each MailEvent and marks the event handled. Any other event goes to
  // QObject as usual.
  bool event(QEvent *e) override {
    if (e->type() == platform::MailEvent::type()) {
      got.push_back(static_cast<platform::MailEvent *>(e)->message());
      return true;
    }
    return QObject::event(e);
  }
};

TEST(Mailbox, PostsFromOtherThreadsArriveAndStopAfterClose) {
  int argc = 1;
  char name[] = "t";
  char *argv[] = {name, nullptr};
  // A QCoreApplication must exist so that posted events are queued and then delivered by
  // sendPostedEvents.
  QCoreApplication app(argc, argv);
  auto *target = new Recorder;
  auto box = platform::Mailbox::to_object(target);
  std::thread t([box] {
    for (int i = 0; i < 100; ++i) box->post(platform::kMsgStatus);
  });
  t.join();
  // Posts from the worker thread reach event() only when posted events are dispatched here, on the
  // main thread.
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(target->got.size(), 100u);
  // close is called before the target is deleted; after it, post returns false.
  box->close();
  delete target;
  EXPECT_FALSE(box->post(platform::kMsgFatal));  // window gone: harmless
  QCoreApplication::sendPostedEvents();
}

TEST(Mailbox, FunctionSinkSeesEveryPostUntilClosed) {
  std::vector<uint32_t> seen;
  // The function receives the message and two integer arguments. After close it is no longer
  // called, so seen holds only the first message.
  auto box = platform::Mailbox::to_function([&](uint32_t m, intptr_t, intptr_t) { seen.push_back(m); });
  EXPECT_TRUE(box->post(platform::kMsgLink, 1, 2));
  box->close();
  EXPECT_FALSE(box->post(platform::kMsgLink));
  EXPECT_EQ(seen, std::vector<uint32_t>{platform::kMsgLink});
}

}  // namespace
