// A host's clipboard transfer engine joined to a viewer's clipboard sync as
// over a network, and the sync's captured log lines.
#pragma once

#include <tesk.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class WinClipboardSync;

namespace zz_test {

// Log function for a clipboard sync: keeps every line until clear_clip_log.
void capture_clip_log(const char *line);
void clear_clip_log();
bool clip_logged(const std::string &line);
bool clip_logged_prefix(const std::string &prefix);
// Every line so far, each after its time since clear_clip_log: for failure messages.
std::string clip_log_text();
// How many lines so far start with prefix.
size_t clip_logged_count(const std::string &prefix);

// The engine stands in for the host: each side's packets go through a queue
// and a pump thread hands them over, so neither side is called re-entrantly.
class ClipboardHost {
 public:
  ClipboardHost(uint32_t session, uint64_t datagram) : session_(session), datagram_(datagram) {}
  // Destroys the engine; call stop first.
  ~ClipboardHost();
  ClipboardHost(const ClipboardHost &) = delete;
  ClipboardHost &operator=(const ClipboardHost &) = delete;

  // Makes the engine, starts the pump and brings sync's session up: true on success.
  bool start(WinClipboardSync *sync);
  // Takes sync's session down and joins the pump (before sync itself stops).
  void stop();
  // The sync's session comes up (again), its packets queued to the engine.
  void session_up();

  // What the engine delivered, in order: the kind and the bytes.
  size_t count();
  std::pair<uint8_t, std::string> item(size_t i);
  // The engine offers an item to the viewer: its id, 0 when refused.
  uint32_t offer(uint8_t kind, const std::string &bytes);

  tesk_clip *engine() { return engine_; }

 private:
  using Queue = std::deque<std::vector<uint8_t>>;
  void queue(Queue *q, const uint8_t *p, size_t n);
  void run_pump();

  const uint32_t session_;
  const uint64_t datagram_;
  WinClipboardSync *sync_ = nullptr;
  tesk_clip *engine_ = nullptr;
  std::thread pump_;
  std::mutex mutex_;
  std::condition_variable cv_;
  Queue to_host_, to_viewer_;
  bool stopping_ = false;
  std::vector<std::pair<uint8_t, std::string>> at_host_;
};

}  // namespace zz_test
