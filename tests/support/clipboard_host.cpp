// The host's clipboard engine on a pump thread, and the clipboard log capture.
#include "support/clipboard_host.h"

#include "session/clipboard/clipboard_sync.h"

#include <chrono>

namespace zz_test {

namespace {

// capture_clip_log and every reader take this one lock, so g_log and g_log_ms stay the same length
// and entry i of each belongs to the same line.
std::mutex g_log_mutex;
std::vector<std::string> g_log;
// When each line came, in ms since the log was cleared: shown on a failure.
std::vector<long long> g_log_ms;
// clear_clip_log resets this; until the first clear, times count from static initialisation.
std::chrono::steady_clock::time_point g_log_start = std::chrono::steady_clock::now();

// Runs match on each logged line while holding the log lock: true at the first match, false when
// nothing matches or the log is empty.
template <class Match>
bool any_logged(Match match) {
  std::lock_guard lock(g_log_mutex);
  for (const auto &l : g_log)
    if (match(l)) return true;
  return false;
}

}  // namespace

void capture_clip_log(const char *line) {
  std::lock_guard lock(g_log_mutex);
  g_log.emplace_back(line);
  // The time is pushed under the same lock as the line, which is what lets clip_log_text index
  // both vectors with one i.
  g_log_ms.push_back(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_log_start).count());
}

void clear_clip_log() {
  std::lock_guard lock(g_log_mutex);
  g_log.clear();
  g_log_ms.clear();
  g_log_start = std::chrono::steady_clock::now();
}

std::string clip_log_text() {
  std::lock_guard lock(g_log_mutex);
  std::string text;
  for (size_t i = 0; i < g_log.size(); ++i)
    text.append("+").append(std::to_string(g_log_ms[i])).append(" ms ").append(g_log[i]).append("\n");
  return text;
}

bool clip_logged(const std::string &line) {
  return any_logged([&](const std::string &l) { return l == line; });
}

bool clip_logged_prefix(const std::string &prefix) {
  // rfind(prefix, 0) only looks for a match at position 0, so this is a starts-with test; an empty
  // prefix matches every line.
  return any_logged([&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
}

size_t clip_logged_count(const std::string &prefix) {
  std::lock_guard lock(g_log_mutex);
  size_t n = 0;
  // With an empty prefix this returns the number of lines logged.
  for (const auto &l : g_log) n += l.rfind(prefix, 0) == 0;
  return n;
}

ClipboardHost::~ClipboardHost() { tesk_clip_destroy(engine_); }

bool ClipboardHost::start(WinClipboardSync *sync) {
  sync_ = sync;
  tesk_clip_config cfg{};
  cfg.user = this;
  // The engine's outgoing packets are queued for the pump instead of going straight to the sync,
  // so the sync is never called from inside the engine.
  cfg.send = [](void *u, const uint8_t *p, size_t n) {
    auto *self = static_cast<ClipboardHost *>(u);
    self->queue(&self->to_viewer_, p, n);
  };
  // The bytes are copied into at_host_ under mutex_ before the engine's buffer is handed back with
  // tesk_clip_free; the uint32_t argument is ignored.
  cfg.deliver = [](void *u, uint32_t, uint8_t kind, uint8_t *data, size_t n) {
    auto *self = static_cast<ClipboardHost *>(u);
    std::lock_guard lock(self->mutex_);
    self->at_host_.push_back({kind, std::string(reinterpret_cast<char *>(data), n)});
    tesk_clip_free(data);
  };
  engine_ = tesk_clip_create(&cfg);
  if (!engine_) return false;
  // The session is set on the engine before the pump starts and before the sync's session comes
  // up, so the first packet from either side meets an engine that already has it.
  tesk_clip_set_session(engine_, session_, datagram_);
  // The pump starts before session_up so that anything the sync sends at once has a consumer.
  pump_ = std::thread([this] { run_pump(); });
  session_up();
  return true;
}

void ClipboardHost::stop() {
  // The session goes down while the pump still runs; packets still queued when stopping_ is set
  // are discarded, because the pump returns without draining.
  if (sync_) sync_->session_down(0);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (pump_.joinable()) pump_.join();
}

void ClipboardHost::session_up() {
  // Packets the sync sends are queued on to_host_, which the pump feeds to the engine.
  sync_->session_up(session_, datagram_, [this](const uint8_t *p, size_t n) { queue(&to_host_, p, n); });
}

size_t ClipboardHost::count() {
  std::lock_guard lock(mutex_);
  return at_host_.size();
}

std::pair<uint8_t, std::string> ClipboardHost::item(size_t i) {
  std::lock_guard lock(mutex_);
  // at() throws std::out_of_range when i is not below count().
  return at_host_.at(i);
}

uint32_t ClipboardHost::offer(uint8_t kind, const std::string &bytes) {
  return tesk_clip_offer(engine_, kind, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

void ClipboardHost::queue(Queue *q, const uint8_t *p, size_t n) {
  {
    std::lock_guard lock(mutex_);
    // The n bytes are copied, so the caller's buffer need not outlive the call.
    q->emplace_back(p, p + n);
  }
  cv_.notify_all();
}

void ClipboardHost::run_pump() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !to_host_.empty() || !to_viewer_.empty(); });
    if (stopping_) return;
    // Host-bound packets go first: to_viewer_ is served only when to_host_ is empty.
    const bool for_host = !to_host_.empty();
    Queue &q = for_host ? to_host_ : to_viewer_;
    std::vector<uint8_t> p = std::move(q.front());
    q.pop_front();
    // The lock is released during the hand-over because the engine's callbacks and the sync's send
    // call queue(), which takes mutex_.
    lock.unlock();
    if (for_host) {
      tesk_clip_receive(engine_, p.data(), p.size());
    } else {
      sync_->receive(p.data(), p.size());
    }
    // Relocked before the wait predicate looks at the queues and stopping_ again.
    lock.lock();
  }
}

}  // namespace zz_test
