// Raised scheduling for the calling thread: a real-time class where the
// system allows it, else a better nice value, else none.
#pragma once

namespace platform {

// What a thread got from raise_thread_priority.
enum class ThreadPriority { kRealTime, kRaisedNice, kNormal };

// Asks for SCHED_FIFO at rt_priority (1..99) for the calling thread, else for
// the nice value nice (below 0 raises it; 0 asks for nothing more). Which it
// got; *err (when given) holds the errno of the real-time refusal, else 0.
ThreadPriority raise_thread_priority(int rt_priority, int nice, int *err);

// "SCHED_FIFO", "raised nice value" or "normal priority", for log lines.
const char *thread_priority_name(ThreadPriority p);

}  // namespace platform
