// What raise_thread_priority reports is what the thread got, whichever the
// system allows (real-time where permitted, else a nice value, else nothing).
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "platform/thread_priority.h"

namespace {

TEST(ThreadPriority, TheReportedPriorityIsTheOneTheThreadRunsAt) {
  // A thread of its own, so the test's threads keep their scheduling.
  platform::ThreadPriority got = platform::ThreadPriority::kNormal;
  int err = -1, policy = -1, nice = 0;
  std::thread t([&] {
    got = platform::raise_thread_priority(5, -5, &err);
    sched_param sp{};
    pthread_getschedparam(pthread_self(), &policy, &sp);
    nice = getpriority(PRIO_PROCESS, id_t(gettid()));
  });
  t.join();
  switch (got) {
    case platform::ThreadPriority::kRealTime:
      EXPECT_EQ(policy, SCHED_FIFO);
      EXPECT_EQ(err, 0);
      break;
    case platform::ThreadPriority::kRaisedNice:
      EXPECT_EQ(policy, SCHED_OTHER);
      EXPECT_EQ(nice, -5);
      EXPECT_NE(err, 0) << "the real-time refusal";
      break;
    case platform::ThreadPriority::kNormal:
      EXPECT_EQ(policy, SCHED_OTHER);
      EXPECT_GE(nice, 0);
      EXPECT_NE(err, 0);
      break;
  }
  EXPECT_STRNE(platform::thread_priority_name(got), "");
}

}  // namespace
