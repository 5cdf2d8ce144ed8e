// What the session tests of the link, the pairing job and the LAN search
// share: a recording LinkUser, a pump that plays the socket-owning screen's
// network thread, the test host as a child process and a name resolver the
// test controls.
#pragma once

#include <tesk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/child_process.h"
#include "session/link/conn_link.h"

namespace zz_session_test {

// Records what the link tells it; wait_for polls a predicate under its lock.
class RecordingUser : public LinkUser {
 public:
  void link_session(uint32_t session, int32_t kind) override {
    std::lock_guard<std::mutex> lock(mutex);
    this->session = session;
    path_kind = kind;
    ++sessions_given;
    cv.notify_all();
  }
  void link_path(int32_t kind) override {
    std::lock_guard<std::mutex> lock(mutex);
    path_kind = kind;
  }
  void link_packet(const uint8_t *p, size_t len) override { own_packet(p, len); }
  void link_note() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++notes;
    cv.notify_all();
  }
  void own_packet(const uint8_t *p, size_t len) {
    std::lock_guard<std::mutex> lock(mutex);
    packets.emplace_back(p, p + len);
    cv.notify_all();
  }
  uint32_t current_session() {
    std::lock_guard<std::mutex> lock(mutex);
    return session;
  }
  template <class Pred>
  bool wait_for(Pred pred, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
  }

  std::mutex mutex;
  std::condition_variable cv;
  uint32_t session = 0;
  int32_t path_kind = 0;
  int sessions_given = 0;
  int notes = 0;
  std::vector<std::vector<uint8_t>> packets;
};

// The socket-owning screen's network thread: waits on the link's socket,
// hands each datagram to receive and services the link.
class Pump {
 public:
  Pump(ConnLink &link, RecordingUser &owner);
  ~Pump();  // runs stop()
  // Ends the thread; the link may be closed only after this (as the screen's
  // network thread ends before the link closes).
  void stop();

 private:
  ConnLink &link_;
  RecordingUser &owner_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The test host on 127.0.0.1 (or as given), its "host" line read.
struct HostProcess {
  std::unique_ptr<zz_test::ChildProcess> process;
  std::map<std::string, std::string> fields;  // key, code, port
  uint16_t port() const;
  std::vector<uint8_t> key() const;
};
HostProcess start_test_host(const std::vector<std::string> &extra);

std::string hex_of(const uint8_t *data, size_t n);
tesk_rv_endpoint endpoint_of(const std::string &text, uint16_t port = 0);

// A name resolver the test controls: names in `known` resolve at once; a name
// in `blocked` blocks until release() (or the object goes); others fail.
class TestResolver {
 public:
  TestResolver();
  ~TestResolver();
  void add(const std::string &name, const tesk_rv_endpoint &ep);
  void block(const std::string &name, const tesk_rv_endpoint &ep);
  void release();
  // Resolutions of this name that have begun, and that have returned.
  int started(const std::string &name);
  int finished(const std::string &name);
  // Wait until one resolution of this name has begun, or has returned; false
  // when none has within timeout_ms.
  bool wait_started(const std::string &name, int timeout_ms);
  bool wait_finished(const std::string &name, int timeout_ms);

 private:
  static int resolve(void *user, const char *host, tesk_rv_endpoint *out);
  bool wait_count(const std::map<std::string, int> &counts, const std::string &name, int timeout_ms);
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, tesk_rv_endpoint> known_, blocked_;
  std::map<std::string, int> started_names_, finished_names_;
  std::atomic<int> inside_{0};
};

}  // namespace zz_session_test
