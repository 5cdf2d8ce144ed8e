// Thread scheduling over POSIX and Linux's per-thread nice values.
#include "platform/thread_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace platform {

ThreadPriority raise_thread_priority(int rt_priority, int nice, int *err) {
  if (err) *err = 0;
  sched_param sp{};
  sp.sched_priority = rt_priority;
  int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
  if (rc == 0) return ThreadPriority::kRealTime;
  if (err) *err = rc;
  // On Linux a nice value belongs to the thread named by its id.
  if (nice < 0 && setpriority(PRIO_PROCESS, id_t(gettid()), nice) == 0) return ThreadPriority::kRaisedNice;
  return ThreadPriority::kNormal;
}

const char *thread_priority_name(ThreadPriority p) {
  switch (p) {
    case ThreadPriority::kRealTime:
      return "SCHED_FIFO";
    case ThreadPriority::kRaisedNice:
      return "raised nice value";
    default:
      return "normal priority";
  }
}

}  // namespace platform
